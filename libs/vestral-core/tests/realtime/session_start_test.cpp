/*
 * Starts snapshot streaming workers for several model families and checks what the start request
 * decides: whether its adapter is accepted, how far apart partials are, how much audio a decode
 * covers and whether partials run at all. A started worker is fed audio and polled, while a script
 * supplies the decoded texts and records the calls, so the tests can judge timing by the number
 * and size of decodes. The last two tests cover the slot that holds an optional processor for
 * final texts.
 */
#include "streaming/session_start.h"

#include <gtest/gtest.h>

#include "streaming/final_text_processor.h"
#include "streaming_fixture.h"

namespace vestral::streaming {
namespace {

using testing::DecodeScript;
using testing::FakeClock;
using testing::FrameFeeder;
using testing::texts_of;

StreamingStartRequest whisper_request() {
    return {.session_id = "s9", .adapter = "ggml-family-whisper-runtime-v1", .architecture_id = "no-such-architecture",
            .partial_interval_override_ms = std::nullopt, .partials_enabled = true};
}

TEST(StreamingSessionStart, RefusesAnotherFamilysAdapter) {
    struct Case {
        std::string_view family;
        std::string expected;
    };
    const Case cases[] = {
        {"whisper",
         "ggml executor 'whisper-ggml-snapshot-streaming-executor-v1' failed for adapter 'ggml-family-moonshine-runtime-v1': whisper "
         "streaming executor requires adapter 'ggml-family-whisper-runtime-v1', got 'ggml-family-moonshine-runtime-v1'"},
        {"parakeet-ctc",
         "ggml executor 'parakeet-ctc-ggml-snapshot-streaming-executor-v1' failed for adapter 'ggml-family-moonshine-runtime-v1': "
         "parakeet-ctc streaming executor requires adapter 'ggml-family-parakeet-ctc-runtime-v1', got "
         "'ggml-family-moonshine-runtime-v1'"},
    };
    for (const auto& c : cases) {
        auto request = whisper_request();
        // This adapter belongs to neither family in the table, so both must refuse it, each naming
        // its own executor and the adapter it requires.
        request.adapter = "ggml-family-moonshine-runtime-v1";
        const auto* family = find_streaming_family(c.family);
        ASSERT_NE(family, nullptr);
        const auto checked = check_streaming_adapter(*family, request);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().to_string(), c.expected);
    }
    DecodeScript script;
    auto request = whisper_request();
    EXPECT_TRUE(start_snapshot_worker(*find_streaming_family("whisper"), find_streaming_family("whisper")->options, request,
                                      script.snapshot_callback(), system_monotonic_clock()));
    // One trailing space is enough for a refusal: the adapter name has to match exactly and is not
    // trimmed.
    request.adapter += " ";
    EXPECT_FALSE(start_snapshot_worker(*find_streaming_family("whisper"), find_streaming_family("whisper")->options, request,
                                       script.snapshot_callback(), system_monotonic_clock()));
}

// Members are destroyed in reverse order, so the worker goes first, while the clock and the script
// it was started with still exist. Keep worker the last member.
struct StartedSnapshot {
    FakeClock clock;
    DecodeScript script;
    FrameFeeder feeder;
    std::unique_ptr<SnapshotStreamingWorker> worker;

    StartedSnapshot(std::string_view family_word, StreamingStartRequest request) {
        script.texts = {"one", "two", "three"};
        const auto* family = find_streaming_family(family_word);
        // Replaces the request's adapter with the family's own id, so whisper_request() can serve
        // as the base for other families too.
        request.adapter = std::string(family->runtime_id);
        worker = start_snapshot_worker(*family, family->options, request, script.snapshot_callback(), clock.source()).value();
    }
};

TEST(StreamingSessionStart, IntervalOverrideReplacesTheFamilyValue) {
    auto request = whisper_request();
    request.partial_interval_override_ms = 1000;
    StartedSnapshot started("whisper", request);
    // The first 800 ms lead to the first decode. Another 980 ms stay short of the 1000 ms
    // override, so the second poll adds none, and the last 20 ms complete the interval.
    started.feeder.feed(*started.worker, 800);
    ASSERT_TRUE(started.worker->poll_partial());
    started.feeder.feed(*started.worker, 980);
    ASSERT_TRUE(started.worker->poll_partial());
    EXPECT_EQ(started.script.calls.size(), 1u);
    started.feeder.feed(*started.worker, 20);
    ASSERT_TRUE(started.worker->poll_partial());
    EXPECT_EQ(started.script.calls.size(), 2u);
}

TEST(StreamingSessionStart, GranularityComesFromTheRequestsArchitecture) {
    struct Case {
        std::string architecture;
        size_t decoded_samples;
    };
    // Both rows use the same family and the same 1000 ms of audio, which is 16000 samples at 16
    // kHz. Only the architecture in the request differs, and the second one makes the decode 6400
    // samples longer, or 400 ms.
    const Case cases[] = {{"no-such-architecture", 16000}, {"firered-llm-conformer-adapter-qwen2", 16000 + 6400}};
    for (const auto& c : cases) {
        auto request = whisper_request();
        request.architecture_id = c.architecture;
        StartedSnapshot started("firered-llm", request);
        started.feeder.feed(*started.worker, 1000);
        ASSERT_TRUE(started.worker->poll_partial());
        ASSERT_EQ(started.script.calls.size(), 1u);
        EXPECT_EQ(started.script.calls[0].sample_count, c.decoded_samples) << c.architecture;
    }
}

TEST(StreamingSessionStart, PartialsSwitchedOffGiveOnlyFinals) {
    auto request = whisper_request();
    request.partials_enabled = false;
    StartedSnapshot started("moonshine", request);
    started.feeder.feed(*started.worker, 3000);
    // Neither polling nor flushing decodes, although 3000 ms of audio have been fed. The first
    // decode is left to finish, which is why the final carries the first scripted text.
    EXPECT_TRUE(started.worker->poll_partial()->empty());
    EXPECT_TRUE(started.worker->flush_partial()->empty());
    EXPECT_TRUE(started.script.calls.empty());
    EXPECT_EQ(texts_of(*started.worker->finish()), (std::vector<std::string>{"F:one"}));
}

TEST(FinalTextProcessorSlot, AppliesWhatIsInstalledAtThatMoment) {
    FinalTextProcessorSlot slot;
    EXPECT_EQ(apply_streaming_final_text_processor(slot, "as is"), "as is");
    slot.install([](std::string_view text) -> std::expected<std::string, std::string> { return std::string(text) + "!"; });
    EXPECT_EQ(apply_streaming_final_text_processor(slot, "loud"), "loud!");
    // A processor that returns an error does not let the raw text through: the caller gets the
    // error instead.
    slot.install([](std::string_view) -> std::expected<std::string, std::string> { return std::unexpected(std::string("refused")); });
    EXPECT_EQ(apply_streaming_final_text_processor(slot, "loud").error(), "refused");
    slot.install(std::nullopt);
    EXPECT_EQ(apply_streaming_final_text_processor(slot, "plain"), "plain");
}

TEST(FinalTextProcessorSlot, AProcessorThatThrewPoisonsTheSlot) {
    FinalTextProcessorSlot slot;
    slot.install([](std::string_view) -> std::expected<std::string, std::string> { throw std::runtime_error("crash"); });
    // The exception reaches the caller and also marks the slot for good: clearing the processor
    // afterwards does not bring back the plain pass-through.
    EXPECT_THROW((void)apply_streaming_final_text_processor(slot, "x"), std::runtime_error);
    slot.install(std::nullopt);
    EXPECT_EQ(apply_streaming_final_text_processor(slot, "x").error(), "streaming final-text processor slot is poisoned");
}

}  // namespace
}  // namespace vestral::streaming
