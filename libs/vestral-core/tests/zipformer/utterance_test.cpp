// A whole utterance through the prepared runtime against the float64 reference of its road
// (appended silence, log-mel rows, chunk windows, encoder, greedy search across chunks), and the
// audio it refuses; on a simulated GPU the device head decodes as the host decoder does; chunks
// through the encoder several at a time emit what one at a time does, and a batch that fails part
// way is undone whole, on the host and in the device's banks.
#include <algorithm>
#include <limits>

#include "checkpoint_fixture.h"
#include "execution/request_execution_receipt.h"
#include "ggml_runtime/graph_lifecycle.h"
#include "json/reader.h"
#include "json/value.h"
#include "models/xasr_zipformer/executor/chunk_driver.h"
#include "models/xasr_zipformer/executor/utterance.h"
#include "models/xasr_zipformer/frontend/fbank.h"
#include "simulated_gpu.h"
#include "test_support.h"

namespace vestral::models::xasr_zipformer {
namespace {

class Utterance : public test::TorchFolder, public ::testing::WithParamInterface<const char*> {
protected:
    // A failure is the caller's to assert: a helper's ASSERT would return from the helper only.
    static std::expected<XasrZipformerPreparedRuntime, std::string> built(const std::string& pack_storage,
                                                                          ggml_runtime::GraphBackendKind lane = ggml_runtime::GraphBackendKind::Cpu,
                                                                          bool speculative = false) {
        auto source = ggml_runtime::open_runtime_source(test::imported_pack(pack_storage));
        if (!source) return std::unexpected(source.error().to_string());
        auto opened = quote_xasr_pack(*source, lane);
        if (!opened) return std::unexpected(opened.error());
        // Either lane keeps the encoder's kernels as f32 on the host: the ConvNeXt pointwise pair
        // alone is this much.
        EXPECT_GT(opened->quote.retained_bytes, 4u * 2 * 128 * 384);
        opened->speculative_blank_batch = speculative;
        return build_xasr_prepared_runtime(*opened, *source, lane);
    }
};

// The device head over the whole utterance gives the host decoder's tokens, frames and
// probabilities, whether blank runs are speculated in batches or every frame is asked alone.
TEST_F(Utterance, TheDeviceHeadDecodesAsTheHostWithAndWithoutBlankBatches) {
    const auto gpu = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    const std::vector<float>& samples = test::reference()["utt.samples"].values;
    auto host = built("f32");
    ASSERT_TRUE(host) << host.error();
    auto on_host = decode_xasr_utterance(*host, samples);
    ASSERT_TRUE(on_host) << on_host.error();
    const XasrEmissions& want = on_host->emissions;
    // A runtime with a device head keeps no host decoder or joiner, and is quoted without them.
    auto source = ggml_runtime::open_runtime_source(test::imported_pack("f32"));
    ASSERT_TRUE(source);
    auto host_quote = quote_xasr_pack(*source), device_quote = quote_xasr_pack(*source, ggml_runtime::GraphBackendKind::Gpu);
    ASSERT_TRUE(host_quote && device_quote);
    EXPECT_EQ(host_quote->quote.retained_bytes - device_quote->quote.retained_bytes,
              quote_xasr_decoder_weights(host->decoding->decoder).value() + quote_xasr_joiner_weights(host->decoding->joiner).value());
    // Chunks whose first frames are blank: the ones a batch skips.
    std::size_t blank_starts = 0;
    for (std::uint64_t f = 0; f < on_host->encoder_frames; f += 8) blank_starts += std::ranges::find(want.frames, f) == want.frames.end();
    EXPECT_GT(blank_starts, 0u);
    std::size_t capped_frames = 0;
    for (std::size_t i = 0; i < want.frames.size(); ++i) capped_frames += std::ranges::count(want.frames, want.frames[i]) == kXasrMaxSymbolsPerFrame && (i == 0 || want.frames[i - 1] != want.frames[i]);
    // Under a correctness trace every selection is a step: the batch's skipped blanks from its rows.
    std::vector<std::vector<std::uint32_t>> traced;
    for (bool speculative : {false, true}) {
        SCOPED_TRACE(speculative);
        // Graphs opened under a lifecycle observer give evidence with their read-backs.
        const auto ledger = std::make_shared<ggml_runtime::ObservationLedger>(true, 7, 1);
        const auto observer = ggml_runtime::set_graph_lifecycle_scope(ggml_runtime::GraphLifecycleObserver{ledger, 7, true});
        auto built_device = built("f32", ggml_runtime::GraphBackendKind::Gpu, speculative);
        ASSERT_TRUE(built_device) << built_device.error();
        XasrZipformerPreparedRuntime& device = *built_device;
        ASSERT_TRUE(device.head);
        EXPECT_FALSE(device.decoding);
        EXPECT_EQ(device.head->speculative.has_value(), speculative);
        // The head runs on a runner of its own, over one arena: the eight pack tensors and the projection.
        ASSERT_TRUE(device.head->runner && device.head->arena);
        EXPECT_EQ(device.head->runner->identity.stable_id, "CUDA0");
        std::size_t arena_tensors = 0;
        for (ggml_tensor* t = ggml_get_first_tensor(device.head->arena->context()); t; t = ggml_get_next_tensor(device.head->arena->context(), t)) {
            ++arena_tensors;
        }
        EXPECT_EQ(arena_tensors, 9u);
        auto handles = execution::new_receipt_scope_handles({});
        std::expected<XasrDecodeState, std::string> on_device;
        {
            const execution::InstalledReceiptScope installed(handles);
            on_device = decode_xasr_utterance(device, samples);
        }
        ggml_runtime::set_graph_lifecycle_observer(observer);
        ASSERT_TRUE(on_device) << on_device.error();
        const XasrEmissions& got = on_device->emissions;
        EXPECT_EQ(got.tokens, want.tokens);
        EXPECT_EQ(got.frames, want.frames);
        ASSERT_EQ(got.probabilities.size(), want.probabilities.size());
        for (std::size_t i = 0; i < got.probabilities.size(); ++i) EXPECT_NEAR(got.probabilities[i], want.probabilities[i], 1e-4) << i;
        const execution::ReceiptContents trace = handles.receipt->contents();
        EXPECT_FALSE(trace.inconsistent);
        EXPECT_EQ(trace.completed_steps, trace.steps.size());
        std::vector<std::uint32_t> emitted, tokens;
        std::size_t batch_rows = 0;
        for (const execution::TraceStep& step : trace.steps) {
            EXPECT_EQ(step.evidence_tag, 1u);
            tokens.push_back(step.token_id);
            if (step.token_id != 0) emitted.push_back(step.token_id);
            batch_rows += step.evidence.output_count == 8;
        }
        EXPECT_EQ(emitted, want.tokens);
        EXPECT_EQ(tokens.size() - emitted.size(), on_device->encoder_frames - capped_frames);  // a blank ends every uncapped frame
        EXPECT_EQ(batch_rows > 0, speculative);
        traced.push_back(std::move(tokens));
    }
    EXPECT_EQ(traced[0], traced[1]);
}

// The head's refusals: a chunk length that makes no whole batch (only with speculation), a context
// of the wrong length; too few remaining frames for a batch is no speculation, context or not.
TEST_F(Utterance, TheDeviceHeadRefusesWhatItCannotBatchOrProject) {
    const auto gpu = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.reader);
    XasrZipformerMetadata odd = pack.geometry;
    odd.decode_chunk_len = 30;
    EXPECT_EQ(build_xasr_device_head(*pack.reader, odd, ggml_runtime::GraphBackendKind::Gpu, true).error(),
              "xasr decode chunk length 30 is not divisible by output downsampling factor 4");
    EXPECT_TRUE(build_xasr_device_head(*pack.reader, odd, ggml_runtime::GraphBackendKind::Gpu, false));
    auto head = build_xasr_device_head(*pack.reader, pack.geometry, ggml_runtime::GraphBackendKind::Gpu, true);
    ASSERT_TRUE(head) << head.error();
    ASSERT_EQ(head->speculative->count, 8u);
    const std::vector<std::uint32_t> three{0, 1, 2}, two{0, 0};
    EXPECT_EQ(project_xasr_head_context(*head, three).error(), "xasr device head context has 3 tokens, expected 2");
    const std::vector<float> frames(test::reference()["frames"].values.begin(), test::reference()["frames"].values.begin() + 8 * 48);
    auto short_batch = speculate_xasr_blank_prefix(*head, std::span<const std::uint32_t>(two), std::span(frames).first(7 * 48), 7, 48);
    ASSERT_TRUE(short_batch) << short_batch.error();
    EXPECT_FALSE(*short_batch);
    auto other_width = speculate_xasr_blank_prefix(*head, std::nullopt, frames, 8, 47);
    ASSERT_TRUE(other_width) << other_width.error();
    EXPECT_FALSE(*other_width);
    auto batch = speculate_xasr_blank_prefix(*head, std::span<const std::uint32_t>(two), frames, 8, 48);
    ASSERT_TRUE(batch) << batch.error();
    // The batch's blank prefix is where the one-frame path first selects a token.
    std::uint64_t prefix = 8;
    for (std::uint64_t j = 0; j < 8 && prefix == 8; ++j) {
        ASSERT_TRUE(upload_xasr_head_frame(*head, std::span(frames).subspan(j * 48, 48)));
        auto token = select_xasr_head_token(*head);
        ASSERT_TRUE(token) << token.error();
        if (*token != head->blank_id) prefix = j;
    }
    EXPECT_EQ(**batch, prefix);
    ASSERT_TRUE(head->selected);
    EXPECT_TRUE(xasr_head_probability(*head, *head->selected));
    const std::uint32_t other = *head->selected == 0u ? 1u : 0u;
    EXPECT_EQ(xasr_head_probability(*head, other).error(), fmt::format("xasr device head probability requested for token {} before selection", other));
}

TEST_P(Utterance, TokensAndTextMatchTheReference) {
    const std::string storage = GetParam();
    const double tolerance = storage == "q8_0" ? 3e-2 : 2e-3;
    auto built_runtime = built(storage == "f16" ? "f32" : storage);
    ASSERT_TRUE(built_runtime) << built_runtime.error();
    XasrZipformerPreparedRuntime& runtime = *built_runtime;
    const auto& ref = test::reference();
    auto decoded = decode_xasr_utterance(runtime, ref["utt.samples"].values);
    ASSERT_TRUE(decoded) << decoded.error();
    auto transcript = transcribe_xasr_utterance(runtime, ref["utt.samples"].values, true);
    ASSERT_TRUE(transcript) << transcript.error();
    const std::string at = "utt." + storage + ".";
    const test::SureTokens sure = test::sure_reference_tokens(at, tolerance);
    const auto& tokens = ref[at + "tokens"].values;
    EXPECT_GT(sure.tokens, storage == "q8_0" ? 30u : 50u);
    const XasrEmissions& e = decoded->emissions;
    ASSERT_NO_FATAL_FAILURE(test::expect_reference_tokens(e, at, sure.tokens));
    std::vector<std::uint32_t> expected(tokens.begin(), tokens.end());
    if (sure.whole) {
        EXPECT_EQ(e.tokens, expected);
        EXPECT_EQ(transcript->text, xasr_tokens_to_text(runtime.tokens, expected).value());
    }
    if (storage == "f16") {
        auto texts = json::parse(testing::read_bytes(test::checkpoint_folder() / "transcripts.json"));
        ASSERT_TRUE(texts);
        EXPECT_EQ(transcript->text, *texts->find("clip.wav")->as_string());
    }
    EXPECT_FALSE(transcript->words.empty());
    for (const auto& w : transcript->words) EXPECT_LE(w.end, ref["utt.samples"].values.size() / 16000.0f);
}

INSTANTIATE_TEST_SUITE_P(Storages, Utterance, ::testing::Values("f16", "q8_0"));

// Chunks through the encoder several at a time, the last ones alone, emit what one at a time does.
TEST_F(Utterance, ChunksAtOnceEmitTheTokensOfOneAtATime) {
    auto built_runtime = built("f32");
    ASSERT_TRUE(built_runtime) << built_runtime.error();
    XasrZipformerPreparedRuntime& runtime = *built_runtime;
    const std::vector<float>& samples = test::reference()["utt.samples"].values;
    auto alone = decode_xasr_utterance(runtime, samples, {}, 1);
    ASSERT_TRUE(alone) << alone.error();
    ASSERT_FALSE(alone->emissions.tokens.empty());
    for (const std::uint64_t chunks : {2u, 3u, 5u}) {
        auto batched = decode_xasr_utterance(runtime, samples, {}, chunks);
        ASSERT_TRUE(batched) << batched.error();
        EXPECT_EQ(batched->emissions.tokens, alone->emissions.tokens) << chunks;
        EXPECT_EQ(batched->emissions.frames, alone->emissions.frames) << chunks;
        EXPECT_EQ(batched->encoder_frames, alone->encoder_frames) << chunks;
        EXPECT_EQ(batched->chunk_index, alone->chunk_index) << chunks;
    }
}

// A batch whose search fails part way leaves the whole state as before it, the encoder's caches
// with the cursor, frames and emissions, and the decode after it emits what one chunk at a time
// does: each token once, at its own frame. On the host three chunks go at once and the second
// fails; in the device's banks one goes at a time and fails after the encoder wrote its caches.
TEST_F(Utterance, ABatchFailingPartWayLeavesTheStateBeforeIt) {
    const auto gpu = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    const vestral::testing::ScopedEnv scheduler{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    auto host = built("f32");
    ASSERT_TRUE(host) << host.error();
    const std::vector<float>& samples = test::reference()["utt.samples"].values;
    auto alone = decode_xasr_utterance(*host, samples, {}, 1);
    ASSERT_TRUE(alone) << alone.error();
    std::vector<float> padded(samples.begin(), samples.end());
    padded.resize(samples.size() + kXasrTailSilenceSamples, 0.0f);
    const std::uint64_t rows = xasr_fbank_frame_count(padded.size());
    auto values = compute_xasr_fbank_range(new_xasr_fbank_frontend(), padded, 0, 0, rows);
    ASSERT_TRUE(values);
    const XasrFeatures features{*values, rows, kXasrFbankBins};
    // Two chunks first, so that the batch continues a stream's caches and emissions.
    const auto two_chunks = [&](XasrZipformerPreparedRuntime& runtime) {
        XasrDecodeState state = init_xasr_decode_state(runtime);
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(decode_xasr_chunk(state, runtime, features, true, {}));
        EXPECT_FALSE(state.emissions.tokens.empty());
        return state;
    };
    // The asks of the third chunk's search: a batch from there fails at the next one.
    std::uint64_t asks = 0;
    XasrDecodeState probe = two_chunks(*host);
    const std::size_t held = probe.emissions.tokens.size();
    ASSERT_TRUE(decode_xasr_chunk(probe, *host, features, true, [&] { ++asks; return false; }));
    ASSERT_GT(probe.emissions.tokens.size(), held);  // the undone chunk had emitted
    struct Case {
        const char* name;
        ggml_runtime::GraphBackendKind lane;
        std::uint64_t chunks, fails_after;
    };
    const Case cases[] = {{"three at once on the host", ggml_runtime::GraphBackendKind::Cpu, 3, asks},
                          {"one at a time in the device's banks", ggml_runtime::GraphBackendKind::Gpu, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime = built("f32", c.lane);
        ASSERT_TRUE(runtime) << runtime.error();
        ASSERT_EQ(runtime->encoder->resident, c.lane == ggml_runtime::GraphBackendKind::Gpu);
        XasrDecodeState state = two_chunks(*runtime);
        const XasrDecodeState before = state;
        std::uint64_t asked = 0;
        auto failed = decode_xasr_chunk(state, *runtime, features, true, [&] { return ++asked > c.fails_after; }, c.chunks);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().starts_with("xasr-zipformer decode canceled at encoder frame ")) << failed.error();
        EXPECT_EQ(state.cursor, before.cursor);
        EXPECT_EQ(state.encoder_frames, before.encoder_frames);
        EXPECT_EQ(state.chunk_index, before.chunk_index);
        EXPECT_EQ(state.emissions.tokens, before.emissions.tokens);
        EXPECT_EQ(state.emissions.frames, before.emissions.frames);
        EXPECT_EQ(state.emissions.context.ids, before.emissions.context.ids);
        ASSERT_TRUE(state.encoder && before.encoder);
        EXPECT_EQ(state.encoder->embed_cache, before.encoder->embed_cache);
        EXPECT_EQ(state.encoder->layers, before.encoder->layers);
        EXPECT_EQ(state.encoder->hop, before.encoder->hop);
        auto rest = decode_xasr_chunks(state, *runtime, features, true, {}, c.chunks);
        ASSERT_TRUE(rest) << rest.error();
        EXPECT_EQ(state.emissions.tokens, alone->emissions.tokens);
        EXPECT_EQ(state.emissions.frames, alone->emissions.frames);
        EXPECT_EQ(state.encoder_frames, alone->encoder_frames);
        EXPECT_EQ(state.chunk_index, alone->chunk_index);
    }
}

// A feature matrix whose shape does not describe its values, or whose width is not the pack's, is
// refused before the encoder runs, a shape whose product wraps to the value count among them; the
// decode state is untouched.
TEST_F(Utterance, AFeatureMatrixItsShapeDoesNotDescribeIsRefused) {
    auto runtime = built("f32");
    ASSERT_TRUE(runtime) << runtime.error();
    const std::vector<float> values(2 * 81, 0.0f);
    const struct {
        XasrFeatures features;
        const char* error;
    } cases[] = {
        {{values, 1, 0}, "xasr feature dimension must be non-zero"},
        {{std::span(values).first(3), 2, 2}, "xasr feature data has 3 values, expected 4"},
        {{std::span(values).first(0), std::uint64_t{1} << 63, 2}, "xasr feature shape overflows"},
        {{values, 2, 81}, "xasr encoder graph shape error: feature_dim 81 does not match metadata 80"},
    };
    for (const auto& c : cases) {
        XasrDecodeState state = init_xasr_decode_state(*runtime);
        auto decoded = decode_xasr_chunk(state, *runtime, c.features, true, {});
        ASSERT_FALSE(decoded) << c.error;
        EXPECT_EQ(decoded.error(), c.error);
        EXPECT_TRUE(state.first_chunk && state.cursor == 0 && !state.encoder) << c.error;
    }
}

TEST_F(Utterance, RefusesAudioWithoutFiniteSamplesAndStopsWhenCanceled) {
    auto built_runtime = built("q8_0");
    ASSERT_TRUE(built_runtime) << built_runtime.error();
    XasrZipformerPreparedRuntime& runtime = *built_runtime;
    const std::vector<float> nan{0.1f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(transcribe_xasr_utterance(runtime, {}, false).error(), "xasr frontend requires finite 16 kHz mono f32 audio");
    EXPECT_EQ(transcribe_xasr_utterance(runtime, nan, false).error(), "xasr frontend requires finite 16 kHz mono f32 audio");
    // Finite, but its energies overflow: refused in the same words.
    std::vector<float> huge(16000, 1e30f);
    for (std::size_t i = 1; i < huge.size(); i += 2) huge[i] = -1e30f;
    EXPECT_EQ(transcribe_xasr_utterance(runtime, huge, false).error(), "xasr frontend requires finite 16 kHz mono f32 audio");
    const std::vector<float> quiet(8000, 0.01f);
    EXPECT_EQ(transcribe_xasr_utterance(runtime, quiet, false, [] { return true; }).error(), "xasr-zipformer decode canceled at encoder frame 0");
    auto again = transcribe_xasr_utterance(runtime, quiet, false);
    EXPECT_TRUE(again) << again.error();
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
