// The Granite Speech executors the registry binds, on the chain folder of make_checkpoint.py: a
// request through the dispatch is one segment "hi" over the clip, audio above the single-decode cap
// is refused with its duration, a snapshot live session ends in the same text, and the down-mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "models/granite_speech/decoder/session_runner.h"
#include "models/granite_speech/executor/decoder_state_plan.h"
#include "models/granite_speech/executor/prepared_runtime.h"
#include "models/granite_speech/executor/request.h"
#include "models/granite_speech/text/prompt.h"
#include "arch/builtin_inventory.h"
#include "execution/cache_journal.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"
#include "models/granite_speech/import/checkpoint_import.h"
#include "checkpoint_folder.h"
#include "edge_audio.h"
#include "served_pack.h"
#include "simulated_gpu.h"
#include "streamed_pcm.h"
#include "test_support.h"

namespace vestral::models::granite_speech {
namespace {

namespace fs = std::filesystem;

// A sine of amplitude 0.3 that advances 0.07 radians per sample, about 178 Hz at 16 kHz. It has no
// random part, so the CPU, device and live-session tests hear the same clip for the same length.
std::vector<float> tone(std::size_t samples) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) out[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    return out;
}

// The chain folder imported once per program.
const fs::path& chain_pack() {
    // Declared before the pack path because the initializer below writes into it; in this order
    // the folder also outlives the path at program exit.
    static testing::TempDir dir;
    static const fs::path pack = [] {
        const fs::path out = dir / "chain.vstr";
        pack_import::LocalSourceConverterRequest r;
        r.package_id = "tiny-granite-chain";
        r.source_root = test::checkpoint().path / "chain";
        r.output_path = out;
        auto done = convert_local_granite_speech_source_to_runtime_pack(r);
        // EXPECT and not ASSERT, since the lambda returns a value and ASSERT needs a void
        // function. A failed import is recorded here and the path is still returned.
        EXPECT_TRUE(done) << (done ? "" : done.error().message);
        return out;
    }();
    return pack;
}

// Opens the shared pack file anew for each test, so bookings and built runtimes belong to one test
// while the import itself is paid for once.
class GraniteSpeechExecutor : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping inside SetUp also keeps the test body from running, so the bodies can rely on
        // an opened pack.
        if (!test::checkpoint().ready) GTEST_SKIP() << "torch is not installed";
        // A fatal failure inside open() would return from open() alone; this wrapper carries it up
        // so that SetUp stops as well.
        ASSERT_NO_FATAL_FAILURE(served.open(chain_pack()));
    }
    // The short way through the dispatch. Tests that need a placement, a plan or another route
    // build their request from the members of served instead.
    std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> transcribe(std::vector<float> samples, registry::TranscriptionOptions options = {}) {
        return served.transcribe(std::move(samples), options);
    }
    vestral::testing::ServedPack served;
};

TEST_F(GraniteSpeechExecutor, ARequestIsOneSegmentOfHiWithOrWithoutKeywords) {
    // The balance at the start is the reference, not an assumed zero, because the opened pack may
    // already have something booked.
    const std::uint64_t before = served.booked();
    // The first pass has no keyword list, the second has two keywords, one of them spelled like a
    // control token. Both must give the same text and the same stop record, so a keyword cannot
    // end or alter the answer.
    for (const auto& hotwords : {std::optional<std::vector<std::string>>{}, std::optional<std::vector<std::string>>{{"Vestral", "<|end_of_text|>"}}}) {
        registry::TranscriptionOptions options;
        options.hotwords = hotwords;
        auto result = transcribe(tone(16000), options);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, "hi");
        EXPECT_EQ(result->stop, (registry::DecodeStop{2, false}));
        ASSERT_EQ(result->segments.size(), 1u);
        // 16000 samples at 16 kHz last exactly one second, so the segment must run from 0.0 to 1.0
        // and cover the whole clip.
        EXPECT_EQ(result->segments[0].start, 0.0f);
        EXPECT_EQ(result->segments[0].end, 1.0f);
    }
    // Released, the pack leaves nothing of what its requests booked.
    EXPECT_GT(served.booked(), before);
    // The check that the balance grew comes first: without it the equality below would also hold
    // if the requests had booked nothing.
    served.release();
    EXPECT_EQ(served.booked(), before);
}

// A NaN or an infinity is refused before the encoder hears it; silence, full scale, huge and
// subnormal samples are transcribed.
TEST_F(GraniteSpeechExecutor, EdgeContentIsRefusedOrTranscribed) {
    // The helper brings the sample sets and this lambda brings the call. The expected text nests
    // three layers, executor, frontend and STFT framer, so it also pins where a non-finite sample
    // is caught: in the framer, ahead of the encoder.
    vestral::testing::expect_edge_content([&](std::vector<float> samples) { return transcribe(std::move(samples)); },
                                          "ggml executor 'granite-speech.ggml-executor.v0' failed for adapter 'ggml-family-granite-speech-runtime-v1': "
                                          "granite-speech ggml executor frontend failed: granite-speech frontend stft failed: stft framer requires finite samples");
}

TEST_F(GraniteSpeechExecutor, AudioAboveTheCapIsRefusedAndTheRuntimeStaysUsable) {
    // The cap is 381 s * 16000 = 6,096,000 samples, and this clip is one sample longer. The excess
    // vanishes in rounding, which is why the message reports 381.0s against a cap of 381s. At 10
    // audio tokens per second the cap takes 3810 of the 4096 positions and leaves 286 for the rest
    // of the prompt and the answer.
    auto refused = transcribe(std::vector<float>(6'096'001, 0.1f));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("granite-speech audio duration 381.0s exceeds the derived 381s single-decode cap (decoder context 4096 "
                                               "tokens at 10 audio tokens/s; longer audio is the shared longform slicer's job)"),
              std::string::npos)
        << refused.error().to_string();
    // Exactly at the cap is still allowed. The length check is called by itself here, which avoids
    // decoding more than six minutes of audio.
    EXPECT_TRUE(check_granite_audio_length(6'096'000));
    // The same opened pack serves a half-second clip next, so the refusal must not have left the
    // executor in a state that blocks later requests.
    auto after = transcribe(tone(8000));
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(after->text, "hi");
}

TEST_F(GraniteSpeechExecutor, ASnapshotSessionEndsInHi) {
    const std::uint64_t before = served.booked();
    // Sessions start from the same services and verified pack as plain requests, so the booking
    // comparison at the end covers the live path too.
    auto started = registry::start_verified_pack_session(served.services, *served.verified, {.session_id = "granite"});
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(started->executor_id, "granite-speech-ggml-snapshot-streaming-executor-v1");
    std::vector<std::int16_t> pcm;
    // Scales to 16-bit PCM. The tone peaks at 0.3, so the largest value is about 9830 and the
    // narrowing cast cannot overflow.
    for (float s : tone(16000)) pcm.push_back(static_cast<std::int16_t>(std::lround(s * 32767.0f)));
    auto finals = vestral::testing::streamed_final_text(*started->worker, pcm);
    ASSERT_TRUE(finals) << finals.error();
    EXPECT_EQ(*finals, "hi");
    // The worker goes before the pack is released, so no part of the session is still alive when
    // the balance is compared.
    started->worker.reset();
    served.release();
    EXPECT_EQ(served.booked(), before);
}

// A device request builds its runtime on the device, the decoder with its cache resident there:
// the text is the CPU's, and each of the device's computes reads back only its output (the
// encoder's rows, the projector's, a step's logits), no step's keys and values.
TEST_F(GraniteSpeechExecutor, ADeviceRequestDecodesOnTheDevice) {
    const vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    // The simulated device has 1 GiB. It is declared before the result, so it is destroyed after
    // it.
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    // A setting of the thread, not of the request. It has to be put back before the first ASSERT,
    // because an early return would leave the accelerated target in place for the tests that
    // follow on this thread.
    ggml_runtime::set_thread_graph_backend(ggml_runtime::CoarseTarget::Accelerated);
    auto attempt = execution::begin_candidate_attempt();
    auto result = registry::transcribe_verified_pack(served.services, *served.verified, {}, {audio::AudioSamples::shared(tone(16000)), 16000, 1}, {},
                                                     {registry::PlacementClass::Gpu});
    // The attempt is finished on success and failure alike, with the outcome passed in, and the
    // backend is restored next; the result is judged after both.
    execution::finish_candidate_attempt(std::move(attempt), result.has_value());
    ggml_runtime::set_thread_graph_backend(ggml_runtime::LaneDevice{});
    // Copied by value before the release, so the numbers hold the traffic of the request and
    // nothing that the teardown may add.
    const ggml_test_device_counters counters = ggml_test_device_get_counters(device.get());
    registry::release_verified_pack(served.services, *served.verified);  // before the device goes
    EXPECT_EQ(served.booked(), 0u);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->text, "hi");
    // More than two computes means the encoder, the projector and at least one decoder step ran on
    // the device. One read per compute is the rule checked next: a step that copied its keys and
    // values back would add reads and break the equality.
    EXPECT_GT(counters.computes, 2u);
    EXPECT_EQ(counters.tensor_gets, counters.computes);
}

// A carried plan is checked before the request runs: the executor's own plan for the clip decodes,
// a resident span short of the logical one or above the model's positions, a missing cache, an
// empty one and a span the request does not measure are refused with their texts.
TEST_F(GraniteSpeechExecutor, ACarriedPlanIsCheckedBeforeTheRequestRuns) {
    // The executor is looked up by the route of the built-in descriptor and called directly
    // further down, so the edited plan reaches its checks as it stands.
    const arch::AdapterRoute route = arch::adapter_route(*arch::find_builtin_descriptor("granite-speech"));
    const registry::ExecutorRoute* entry = registry::find_executor_route(*served.services->dispatch().offline, route);
    ASSERT_NE(entry, nullptr);
    const registry::PackHandle pack{registry::clone_runtime_source(*served.source), nullptr, nullptr};
    const registry::TranscriptionOptions options;
    // Both audio descriptions are the same one-second clip with a budget of 256 tokens, so the
    // logical and the resident span start out equal. The edits below rely on that.
    auto planned = entry->executor->plan_decoder_state(route, {&pack, &options, {16000, 16000, 256}, {16000, 16000, 256, 0}});
    ASSERT_TRUE(planned && *planned) << planned.error().to_string();
    // In a state, first is the logical span the request needs and second the resident span that is
    // allocated. This count is the one the refusal texts quote.
    const std::uint64_t logical = (*planned)->planned->states.at(0).first.positions;
    using Edit = std::function<void(registry::PlannedDecoderState&)>;
    const std::string capacity = "granite-speech decoder-state capacity contract failed: ";
    // An empty text means the plan must decode. The edits sit on the limits: a resident span of
    // 4096 passes and 4097 is refused, and one position short of the logical span is refused. The
    // last edit raises the resident span by one and assigns the result to the logical one, so the
    // resident span still covers it and the sole disagreement left is with the measured count,
    // logical against logical + 1.
    const std::pair<Edit, std::string> cases[] = {
        {[](registry::PlannedDecoderState&) {}, ""},
        {[](registry::PlannedDecoderState& p) { p.states[0].second.positions = 4096; }, ""},
        {[&](registry::PlannedDecoderState& p) { p.states[0].second.positions = logical - 1; },
         capacity + fmt::format("granite-speech resident KV span {} does not cover logical span {}", logical - 1, logical)},
        {[](registry::PlannedDecoderState& p) { p.states[0].second.positions = 4097; },
         capacity + "granite-speech resident KV span 4097 exceeds decoder hard cap 4096"},
        {[](registry::PlannedDecoderState& p) { p.states[0].first.state_id = "granite-speech.decoder.other"; },
         capacity + "granite-speech decoder state axis is invalid: decoder-state plan is missing required allocation 'granite-speech.decoder.self_kv'"},
        {[](registry::PlannedDecoderState& p) { p.states[0].first.positions = 0; }, capacity + "granite-speech logical KV span must be positive"},
        {[](registry::PlannedDecoderState& p) { p.states[0].first.positions = p.states[0].second.positions += 1; },
         capacity + fmt::format("granite-speech runtime measured {} KV positions, but the planner proved {}", logical, logical + 1)},
    };
    for (const auto& [edit, refusal] : cases) {
        // Each case constructs its plan from the executor's own and then applies its edit, with a
        // freshly cloned source in the request.
        auto plan = std::make_shared<registry::DecoderStatePlan>(**planned);
        edit(*plan->planned);
        registry::RequestExecutionPlan request{.options = {},
                                               .adapter_route = route,
                                               .pack = {registry::clone_runtime_source(*served.source), nullptr, nullptr},
                                               .services = served.services,
                                               .decoder_state_plan = plan,
                                               .audio = {audio::AudioSamples::shared(tone(16000)), 16000, 1}};
        auto result = entry->executor->execute(request);
        if (refusal.empty()) {
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(result->text, "hi");
        } else {
            ASSERT_FALSE(result) << refusal;
            // Searched as a substring, because the executor puts its own prefix in front of the
            // reason.
            EXPECT_NE(result.error().to_string().find(refusal), std::string::npos) << result.error().to_string();
        }
    }
}

// A request routed through another adapter is refused with the expected adapter first.
TEST_F(GraniteSpeechExecutor, ARequestForAnotherAdapterIsRefused) {
    // Not const, unlike in the test above: the adapter id is overwritten after the lookup.
    arch::AdapterRoute route = arch::adapter_route(*arch::find_builtin_descriptor("granite-speech"));
    const registry::ExecutorRoute* entry = registry::find_executor_route(*served.services->dispatch().offline, route);
    ASSERT_NE(entry, nullptr);
    // Changed once the entry is found, so the right executor receives a route meant for another
    // adapter. Changing it earlier would test the lookup and not the executor's check.
    route.adapter_id = "ggml-family-granite-speech-runtime-v2";
    registry::RequestExecutionPlan request{.options = {},
                                           .adapter_route = route,
                                           .pack = {registry::clone_runtime_source(*served.source), nullptr, nullptr},
                                           .services = served.services,
                                           .decoder_state_plan = nullptr,
                                           .audio = {audio::AudioSamples::shared(tone(16000)), 16000, 1}};
    // The request carries no decoder plan, yet the reason names the adapter, so the adapter is
    // compared before a missing plan could matter.
    auto result = entry->executor->execute(request);
    ASSERT_FALSE(result);
    // The error kind and the whole reason are compared here, not a substring, which pins both the
    // variant and the order of expected and received adapter.
    const auto* failed = std::get_if<registry::ExecutorBindingError::ExecutorFailed>(&result.error().kind);
    ASSERT_NE(failed, nullptr) << result.error().to_string();
    EXPECT_EQ(failed->reason,
              "granite-speech ggml executor requires adapter 'ggml-family-granite-speech-runtime-v1', got 'ggml-family-granite-speech-runtime-v2'");
}

// The planned span is the span the request measures: one second is 50 stacked frames, 13 windows
// of 4 with 2 queries each; the prompt around those 26 rows, then 255 generated positions.
TEST_F(GraniteSpeechExecutor, ThePlannedSpanIsThePromptOfTheProjectorRowsPlusTheBudget) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(served.source->path_text(), served.source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(metadata);
    auto tokenizer = load_granite_tokenizer(*metadata);
    ASSERT_TRUE(tokenizer);
    for (const auto& phrases : {std::optional<std::vector<std::string>>{}, std::optional<std::vector<std::string>>{{"Vestral", "Granite"}}}) {
        // No phrases and an empty list give the same prompt text, so the absent option maps to an
        // empty vector.
        const std::vector<std::string> listed = phrases.value_or(std::vector<std::string>{});
        // 50 stacked frames in windows of 4 need 13 windows, the last one partly filled, and 13 *
        // 2 = 26 rows. The returned prompt already contains these 26 audio positions.
        auto prompt = tokenize_granite_prompt(*tokenizer, granite_prompt_text(listed), 26);
        ASSERT_TRUE(prompt);
        // The first description is the request's own audio, the second the longer audio the
        // resident cache must have room for.
        auto planned = quote_granite_decoder_state(*metadata, phrases, {16000, 16000, 256}, {32000, 16000, 256});
        ASSERT_TRUE(planned) << planned.error().to_string();
        ASSERT_EQ(planned->states.size(), 1u);
        // With a budget of 256 tokens the span grows by 255, one fewer than the budget.
        EXPECT_EQ(planned->states[0].first.positions, prompt->size() + 255);
        // Swaps the 26 audio rows of one second for the 50 rows of two and keeps the rest of the
        // prompt, so the resident span is 24 positions above the logical one.
        EXPECT_EQ(planned->states[0].second.positions, prompt->size() - 26 + 50 + 255);  // two seconds: 25 windows, 50 rows
    }
    // Three seconds of request audio do not fit under a two-second resident length, so no plan may
    // be quoted.
    auto outside = quote_granite_decoder_state(*metadata, std::nullopt, {48000, 16000, 256}, {32000, 16000, 256});
    ASSERT_FALSE(outside);
}

// The runtime quote is what the runtime keeps: tokenizer, token embedding, encoder handles, projector
// queries and decoder layer handles; its peak the largest part under construction beside the ones
// already built.
TEST_F(GraniteSpeechExecutor, TheRuntimeQuoteIsTheSumOfWhatTheRuntimeKeeps) {
    const ggml_runtime::RuntimeSource& source = *served.source;
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(metadata);
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    ASSERT_TRUE(reader);
    // The parts are quoted one by one from the same metadata, so the totals below are rebuilt
    // independently of the function under test. A failed quote makes value() throw and fails the
    // test.
    const auto encoder = read_granite_encoder_metadata(*metadata).value();
    const auto projector = read_granite_speech_metadata(*metadata).value();
    const auto decoder = read_granite_decoder_metadata(*metadata).value();
    const std::uint64_t tokenizer = quote_granite_tokenizer(*metadata).value();
    const auto embedding =
        decoding::quote_owned_tensor_bytes(*reader->index, "language_model.model.embed_tokens.weight", decoder.hidden_size, decoder.vocab_size).value();
    const auto handles = quote_granite_encoder_handles(encoder).value();
    const auto queries = quote_granite_projector_query(projector).value();
    const std::uint64_t layers = quote_granite_decoder_handles(decoder.num_hidden_layers).value();
    // Guards against an empty comparison: with an embedding of zero bytes the sums could agree
    // without covering it.
    ASSERT_GT(embedding.retained, 0u);

    auto quote = quote_granite_speech_runtime(source);
    ASSERT_TRUE(quote) << quote.error();
    const std::uint64_t retained = tokenizer + embedding.retained + handles.retained_handle_bytes + queries.second + layers;
    EXPECT_EQ(quote->retained_bytes, retained);
    // Follows the build order: tokenizer, embedding, encoder handles, projector queries, decoder
    // handles. Each candidate adds the peak of the part being built to what the earlier parts
    // retain. With a tokenizer of 10 and an embedding that peaks at 30 and retains 20, the first
    // candidate is 40 and the next starts from 30. The last candidate is the finished runtime.
    // Reordering the construction means reordering these terms.
    EXPECT_EQ(quote->peak_bytes, std::max({tokenizer + embedding.peak, tokenizer + embedding.retained + handles.construction_peak_bytes,
                                           tokenizer + embedding.retained + handles.retained_handle_bytes + queries.first, retained}));
    // The id is derived from the content of the source, not from its path.
    EXPECT_EQ(quote->resource_id, "granite-speech-runtime:" + ggml_runtime::runtime_source_content_id(source));

    EXPECT_EQ(quote_granite_prepared_retained(1, 2, 3, 4, 5), 15u);
    // 1 + 2 + 3 + (UINT64_MAX - 6) is exactly UINT64_MAX, so the sum still fits after four parts
    // and the fifth pushes it over. The overflow must come back as an error and not as a small
    // wrapped number.
    EXPECT_EQ(quote_granite_prepared_retained(1, 2, 3, UINT64_MAX - 6, 1).error(),
              "granite-speech prepared-runtime runtime ownership failed: granite prepared retained quote overflowed");
}

// The five values hold two whole stereo frames, (1+3)/2 = 2 and (-2+2)/2 = 0, and the odd 5 is
// dropped. With three channels one frame remains, (1+3-2)/3. One channel returns the input
// unchanged, and so does zero, which avoids a division by zero.
TEST(GraniteSpeechRequest, DownMixAveragesWholeFrames) {
    const std::vector<float> stereo = {1, 3, -2, 2, 5};
    EXPECT_EQ(granite_mono_samples(stereo, 2), (std::vector<float>{2, 0}));
    EXPECT_EQ(granite_mono_samples(stereo, 1), stereo);
    EXPECT_EQ(granite_mono_samples(stereo, 0), stereo);
    EXPECT_EQ(granite_mono_samples(stereo, 3), (std::vector<float>{2.0f / 3.0f}));
}

}  // namespace
}  // namespace vestral::models::granite_speech
