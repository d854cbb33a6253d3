// The Parakeet batch executors the registry binds: a request on the seeded pack runs on a pinned
// owner and comes back as one segment; a pack whose build fails keeps no owner; live sessions of
// both variants end in the batch text.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "../registry/owner_checkout_fixture.h"
#include "arch/builtin_inventory.h"
#include "edge_audio.h"
#include "models/parakeet_ctc/executor.h"
#include "models/parakeet_ctc/request_path.h"
#include "models/parakeet_tdt/executor.h"
#include "registry/audio_frame.h"
#include "parakeet_fixture.h"
#include "registry/pack_handle.h"
#include "streamed_pcm.h"

namespace vestral::models::parakeet_ctc {
namespace {

using namespace parakeet::test;
using CtcExecutor = registry::CtcFamilyExecutor<parakeet::ParakeetOwnerKey<pools::NoExtras>, ParakeetCtcPreparedRuntime>;

// Builds a CTC request with its own clone of the source, so a test can make several plans from one
// source. Services and the decoder plan stay null. A test for another architecture has to replace
// the adapter route.
registry::RequestExecutionPlan plan_for(const ggml_runtime::RuntimeSource& source, const std::vector<float>& samples) {
    registry::RequestExecutionPlan plan{.options = {},
                                        .adapter_route = arch::adapter_route(*arch::find_builtin_descriptor("parakeet-fastconformer-ctc")),
                                        .pack = {registry::clone_runtime_source(source), nullptr, nullptr},
                                        .services = nullptr,
                                        .decoder_state_plan = nullptr,
                                        .audio = {}};
    // The audio is 16000 Hz with one channel, so 32000 samples last two seconds.
    plan.audio = {audio::AudioSamples::shared(samples), 16000, 1};
    // On by default here because the first test compares the words of the segment as well as the
    // text.
    plan.options.word_timestamps = true;
    return plan;
}

// Takes its expected text and words from the request path, run on a runtime of its own, and then
// requires the same from the executor. This checks the wrapping into a segment and not the
// transcription itself.
TEST(ParakeetCtcExecutor, ARequestBecomesOneSegmentOfTheRequestPathText) {
    testing::TempDir dir;
    write_encoder_pack(dir / "ctc.vstr", encoder_goldens("encoder_ctc.bin"), ctc_metadata(), [](const std::string&) { return false; });
    auto source = ggml_runtime::open_runtime_source(dir / "ctc.vstr");
    ASSERT_TRUE(source);
    const std::vector<float> samples = tone(32000);
    auto direct = prepare_ctc_runtime(*source, false);
    ASSERT_TRUE(direct) << direct.error();
    auto expected = run_parakeet_ctc_request(*direct, samples, std::nullopt, true, {});
    ASSERT_TRUE(expected) << expected.error().message;
    // Two empty texts would be equal too, so the comparison below means something only if there is
    // text.
    ASSERT_FALSE(expected->text.empty());

    const registry::BuiltinExecutorPair executors = new_parakeet_ctc_executors();
    EXPECT_EQ(executors.batch->executor_id(), "parakeet-ctc.ggml-executor.v0");
    // The second round meets whatever the executor kept from the first, and must give the same
    // result.
    for (int round = 0; round < 2; ++round) {
        auto result = executors.batch->execute(plan_for(*source, samples));
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, expected->text);
        ASSERT_EQ(result->segments.size(), 1u);
        EXPECT_EQ(result->segments[0].start, 0.0f);
        // The segment spans the whole audio: 32000 samples at 16000 Hz end at 2.0 seconds.
        EXPECT_EQ(result->segments[0].end, 2.0f);
        EXPECT_EQ(result->segments[0].words, expected->words);
    }
}

// The request's boost is the hotwords' weight: a weight of zero is refused, not replaced by the
// family's default, and so is a word outside the vocabulary; both are the request's fault.
TEST(ParakeetCtcExecutor, HotwordsTakeTheRequestsBoost) {
    testing::TempDir dir;
    write_encoder_pack(dir / "ctc.vstr", encoder_goldens("encoder_ctc.bin"), ctc_metadata(), [](const std::string&) { return false; });
    auto source = ggml_runtime::open_runtime_source(dir / "ctc.vstr");
    ASSERT_TRUE(source);
    const std::vector<float> samples = tone(32000);
    const registry::BuiltinExecutorPair executors = new_parakeet_ctc_executors();
    // A missing boost leaves the weight to the family, while a given one is used as it stands. The
    // negative weight is accepted, so it is zero in particular that is refused and not everything
    // below some minimum.
    const struct {
        std::string word;
        std::optional<float> boost;
        std::string refusal;  // empty: transcribed
    } cases[] = {{"ab", std::nullopt, ""},
                 {"ab", -2.0f, ""},
                 {"ab", 0.0f, "tokenizer produced an empty phrase-bias token sequence"},
                 {"zzz", std::nullopt, "parakeet-ctc tokenizer cannot encode phrase-bias word"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word + (c.boost ? " " + std::to_string(*c.boost) : " default"));
        auto plan = plan_for(*source, samples);
        plan.options.hotwords = std::vector<std::string>{c.word};
        plan.options.hotword_boost = c.boost;
        auto result = executors.batch->execute(plan);
        // Checks both directions at once: a case with a refusal text has to fail and one without
        // has to succeed. Being an ASSERT, it also makes sure that there is an error to read
        // below.
        ASSERT_EQ(!result, !c.refusal.empty()) << (result ? result->text : result.error().to_string());
        if (!c.refusal.empty()) {
            EXPECT_NE(result.error().to_string().find(c.refusal), std::string::npos) << result.error().to_string();
            // The message alone would not show whose fault it is. This flag marks the error as
            // caused by the request and not by the runtime.
            EXPECT_TRUE(result.error().request_refused());
        }
    }
}

// A NaN or an infinity is refused before the encoder hears it; silence, full scale, huge and
// subnormal samples are transcribed.
TEST(ParakeetCtcExecutor, EdgeContentIsRefusedOrTranscribed) {
    testing::TempDir dir;
    write_encoder_pack(dir / "ctc.vstr", encoder_goldens("encoder_ctc.bin"), ctc_metadata(), [](const std::string&) { return false; });
    auto source = ggml_runtime::open_runtime_source(dir / "ctc.vstr");
    ASSERT_TRUE(source);
    const registry::BuiltinExecutorPair executors = new_parakeet_ctc_executors();
    // The same executors serve every sample set, so content that is transcribed after a refusal
    // also shows that the refusal did no harm. The expected text carries the executor and adapter
    // names in front of the frontend's reason.
    vestral::testing::expect_edge_content([&](std::vector<float> samples) { return executors.batch->execute(plan_for(*source, samples)); },
                                          "ggml executor 'parakeet-ctc.ggml-executor.v0' failed for adapter 'ggml-family-parakeet-ctc-runtime-v1': "
                                          "parakeet-ctc frontend requires finite 16 kHz mono f32 audio");
}

// Takes one metadata key away per case. The tensors and the other keys stay complete, so the
// failure can be put down to that key.
TEST(ParakeetCtcExecutor, AFailedBuildIsReportedEveryTime) {
    const std::pair<const char*, const char*> cases[] = {
        {"tokenizer.ggml.tokens", "model_runtime_memory: parakeet-ctc: tokenizer metadata is missing"},
        {"parakeet.n_layers", "missing required metadata key 'parakeet.n_layers'"},
    };
    for (const auto& [key, text] : cases) {
        SCOPED_TRACE(key);
        testing::TempDir dir;
        ggml_runtime::PackMetadataMap metadata = ctc_metadata();
        metadata.erase(key);
        write_encoder_pack(dir / "ctc.vstr", encoder_goldens("encoder_ctc.bin"), metadata, [](const std::string&) { return false; });
        auto source = ggml_runtime::open_runtime_source(dir / "ctc.vstr");
        ASSERT_TRUE(source);
        const registry::BuiltinExecutorPair executors = new_parakeet_ctc_executors();
        // The pool is reachable only through the concrete executor type. The cast gives null if
        // the batch executor is of another type, hence the ASSERT after it.
        const auto executor = std::dynamic_pointer_cast<CtcExecutor>(executors.batch);
        ASSERT_TRUE(executor);
        // A failed build leaves nothing behind: no pool entry, and the second request builds again
        // and fails the same way.
        for (int round = 0; round < 2; ++round) {
            auto result = executors.batch->execute(plan_for(*source, tone(16000)));
            ASSERT_FALSE(result);
            // Only a part of the message is compared, as the executor may put its own context
            // around the reason.
            EXPECT_NE(result.error().to_string().find(text), std::string::npos) << result.error().to_string();
            // The expected result is nullopt and not a count of 0: the pool must have no entry at
            // all for this source on the default lane.
            EXPECT_EQ(executor->pool().pool->instances(pools::runtime_owner_key<pools::NoExtras>(*source, execution::ExecutionLaneKey{})),
                      std::nullopt);
        }
    }
}

// The executor's pool keeps four runtimes of a key: while four are checked out a fifth checkout
// waits, and gets one of them once it is returned rather than building a fifth.
TEST(ParakeetCtcExecutor, AFifthCheckoutOfAKeyWaitsForOneOfItsFourOwners) {
    testing::TempDir dir;
    write_encoder_pack(dir / "ctc.vstr", encoder_goldens("encoder_ctc.bin"), ctc_metadata(), [](const std::string&) { return false; });
    auto source = ggml_runtime::open_runtime_source(dir / "ctc.vstr");
    ASSERT_TRUE(source);
    const registry::BuiltinExecutorPair executors = new_parakeet_ctc_executors();
    const auto executor = std::dynamic_pointer_cast<CtcExecutor>(executors.batch);
    ASSERT_TRUE(executor);
    // Every checkout uses this one key. Another source or lane would give another key, with a
    // limit of its own.
    const auto key = pools::runtime_owner_key<pools::NoExtras>(*source, execution::ExecutionLaneKey{});
    // Atomic because checkouts may run on different threads: one of them has to wait while the
    // others hold their owners.
    std::atomic<int> builds{0};
    // Checks out an owner by way of two callbacks. The first quotes the pack and the second builds
    // from that quote, so a checkout served by a returned owner has no need to build.
    auto checkout = [&] {
        return registry::fixtures::checkout_ctc_owner(
            *executor, key,
            [&]() -> std::expected<registry::CtcFamilyQuote, std::string> {
                auto quoted = quote_parakeet_ctc_pack(*source);
                if (!quoted) return std::unexpected(quoted.error());
                // Read before the quote is moved into the shared pointer on the next line, after
                // which quoted no longer holds it.
                const std::uint64_t bytes = quoted->quote.host.retained_bytes;
                return registry::CtcFamilyQuote{bytes, std::make_shared<QuotedParakeetCtcPack>(std::move(*quoted))};
            },
            [&](registry::CtcFamilyQuote quote) {
                // Counts the builds that are started, which is how the end of the test tells a
                // reused owner from a new one.
                ++builds;
                // The cast back is not checked at run time, so the type named here has to be the
                // one the quote callback stored in opened.
                return build_parakeet_ctc_prepared_runtime(*std::static_pointer_cast<QuotedParakeetCtcPack>(quote.opened), *source, false);
            });
    };
    registry::fixtures::expect_a_fifth_waits_for_one_of_four(
        *executor->pool().pool, checkout, [&] { EXPECT_EQ(executor->pool().pool->instances(key), 4u); },
        [&] {
            // The result is a local, so the fifth owner goes back as soon as this callback ends.
            auto got = checkout();
            EXPECT_TRUE(got) << got.error();
        });
    // Five checkouts but four builds: the fifth got an owner that already existed.
    EXPECT_EQ(builds, 4);
    EXPECT_EQ(executor->pool().pool->instances(key), 4u);
}

// A live session of either variant, started by the streaming executor the registry binds, ends
// in the text a batch request of the same audio gives.
TEST(ParakeetStreaming, ALiveSessionEndsInTheBatchText) {
    testing::TempDir dir;
    write_encoder_pack(dir / "ctc.vstr", encoder_goldens("encoder_ctc.bin"), ctc_metadata(), [](const std::string&) { return false; });
    // The TDT pack needs the decoder tensors as well, because this test goes all the way to text,
    // while the encoder tests stop at the features.
    write_encoder_pack(dir / "tdt.vstr", merged(encoder_goldens("encoder_tdt.bin"), encoder_goldens("tdt_decoder.bin")), tdt_metadata(),
                       [](const std::string&) { return false; });
    struct Case {
        const char* pack;
        const char* architecture;
        registry::BuiltinExecutorPair executors;
    };
    // Each case has executors of its own, so the two variants share no pool.
    const Case cases[] = {{"ctc.vstr", "parakeet-fastconformer-ctc", new_parakeet_ctc_executors()},
                          {"tdt.vstr", "parakeet-fastconformer-tdt", parakeet_tdt::new_parakeet_tdt_executors()}};
    const std::vector<float> samples = tone(32000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.architecture);
        auto source = ggml_runtime::open_runtime_source(dir / c.pack);
        ASSERT_TRUE(source);
        registry::RequestExecutionPlan plan = plan_for(*source, samples);
        // plan_for fills in the CTC route, so it is replaced by the route of the case's
        // architecture, which the streaming request below then uses as well.
        plan.adapter_route = arch::adapter_route(*arch::find_builtin_descriptor(c.architecture));
        // Only the text is compared with the live session, so no word times are asked for.
        plan.options.word_timestamps = false;
        auto batch = c.executors.batch->execute(plan);
        ASSERT_TRUE(batch) << batch.error().to_string();
        // Keeps the comparison at the end from passing on two empty texts.
        ASSERT_FALSE(batch->text.empty());

        registry::StreamingSessionRequest request{.adapter_route = plan.adapter_route,
                                                  .session_id = "live",
                                                  .architecture_id = c.architecture,
                                                  .pack = registry::PackHandle{registry::clone_runtime_source(*source), nullptr, nullptr}};
        // The request has no services yet and must be refused for that reason. The next line adds
        // them to the same request, so nothing else separates the refusal from the start that
        // succeeds.
        EXPECT_NE(c.executors.streaming->start_session(request).error().to_string().find("needs the execution services"), std::string::npos);
        request.services = std::make_shared<execution::NativeExecutionServices>();
        auto started = c.executors.streaming->start_session(request);
        ASSERT_TRUE(started) << started.error().to_string();
        // The session hears the samples as 16-bit PCM while the batch request had them as floats,
        // so the texts have to agree in spite of the rounding.
        auto finals = vestral::testing::streamed_final_text(**started, vestral::testing::pcm16_samples(samples));
        ASSERT_TRUE(finals) << finals.error();
        EXPECT_EQ(*finals, batch->text);
    }
}

}  // namespace
}  // namespace vestral::models::parakeet_ctc
