// The seeded checkpoint folder imported into a pack and run against its float64 torch reference:
// log-mel features, encoder rows, every step's logits with the reference's tokens fed back, then
// whole requests with their tokens and text; and the decode step's own refusals.
#include <algorithm>
#include <numeric>
#include <optional>
#include <thread>

#include "checkpoint_fixture.h"
#include "models/qwen/decode_prompt.h"
#include "models/qwen/decode_step.h"
#include "models/qwen/prepared_runtime_quote.h"
#include "models/qwen/request_path.h"
#include "models/qwen/serve_batch_route.h"
#include "models/qwen/unified_lanes.h"
#include "models/qwen_decoder/prompt_splice.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "prepared_fixture.h"
#include "registry/prepared_runtime_quote.h"
#include "simulated_gpu.h"

namespace vestral::models::qwen {
namespace {

using nn::test::Goldens;
using test::relative_error;
using test::build_qwen3_asr_prepared_runtime;
using test::Qwen3AsrPreparedRuntime;
using test::run_qwen3_asr_request;

// The import's quantization 0 keeps matrices f16, 1 stores block rows as q8_0.
struct Storage {
    // Also a part of the reference keys, as in "tokens.f16.1_0", so it must match the names the
    // reference file uses.
    const char* name;
    pack_import::ImportQuantization mode;
    // Largest relative error allowed against the reference. The q8_0 bound is 15 times wider
    // because 8-bit block rows round more coarsely than f16.
    double tolerance;
};
// The order matters: entry 0 is the default of imported() and runtime().
constexpr Storage kStorages[] = {{"f16", pack_import::ImportQuantization::None, 2e-3}, {"q8_0", pack_import::ImportQuantization::Q8_0, 3e-2}};

// One import of the checkpoint and the CPU runtime built from it, kept together for the life of
// the process.
struct Imported {
    // A constructor cannot use ASSERT, which returns from its function, so failures are recorded
    // with EXPECT and leave runtime empty for SetUp to find. The environment variable is set
    // before the runtime is built and is not restored, so later tests in this process see it too.
    explicit Imported(const Storage& storage) {
        ::setenv("VESTRAL_QWEN_KV_CACHE_F32", "1", 1);
        auto request = test::import_request(test::checkpoint_folder().folder(), dir.path() / "tiny.vstr");
        request.quantization = storage.mode;
        auto written = convert_local_qwen_source_to_runtime_pack(request);
        EXPECT_TRUE(written) << (written ? "" : written.error().message);
        auto source = ggml_runtime::open_runtime_source(request.output_path);
        EXPECT_TRUE(source);
        // Dereferencing the missing source below would be undefined, so construction ends here
        // with no runtime.
        if (!source) return;
        auto built = build_qwen3_asr_prepared_runtime(*source, ggml_runtime::GraphBackendKind::Cpu, 2);
        EXPECT_TRUE(built) << (built ? "" : built.error());
        if (built) runtime.emplace(std::move(*built));
    }
    // Declared before the runtime and so destroyed after it: the folder with the pack outlasts the
    // runtime built from that pack.
    testing::TempDir dir;
    std::optional<Qwen3AsrPreparedRuntime> runtime;
};

// The first call imports both storages, whichever one was asked for, and later calls reuse them.
// Tests therefore share these runtimes and must not leave changes behind in them. The first call
// has to come after the torch check, as it does in SetUp, because the import needs the checkpoint
// folder.
Imported& imported(const Storage& storage = kStorages[0]) {
    static Imported f16(kStorages[0]);
    static Imported q8_0(kStorages[1]);
    return storage.mode == pack_import::ImportQuantization::None ? f16 : q8_0;
}

// Loaded on first use and shared from then on, so tests that are skipped for want of torch do not
// open the file.
const Goldens& reference() {
    static const Goldens g((test::checkpoint_folder().folder() / "reference.bin").string());
    return g;
}

// The reference file holds floats, so token ids come back through a cast; a float represents whole
// numbers exactly up to 2^24.
std::vector<std::uint32_t> reference_tokens(const std::string& audio, const char* storage = "f16") {
    std::vector<std::uint32_t> out;
    for (float v : reference()[std::string("tokens.") + storage + "." + audio].values) out.push_back(static_cast<std::uint32_t>(v));
    return out;
}

std::string reference_text(const std::string& audio, const char* storage = "f16") {
    std::string out;
    // One float per byte of text. The step through int matters for bytes above 127: 195, the first
    // byte of many UTF-8 pairs, does not fit a signed char, and converting such a float directly
    // would be undefined, whereas int to char wraps to -61.
    for (float v : reference()[std::string("text.") + storage + "." + audio].values) out.push_back(static_cast<char>(static_cast<int>(v)));
    return out;
}

// Gives its tests the two shared runtimes, after proving that both exist.
class QwenCheckpointRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns before imported() is called, so without torch nothing is imported.
        if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
        // A fatal failure in SetUp keeps gtest from running the test body, so the bodies can use
        // either runtime without testing it again.
        for (const Storage& storage : kStorages) ASSERT_TRUE(imported(storage).runtime.has_value()) << storage.name;
    }
    // Dereferences the optional without a check and relies on SetUp having passed.
    Qwen3AsrPreparedRuntime& runtime(const Storage& storage = kStorages[0]) { return *imported(storage).runtime; }
};

// 1.0 s is one window of 13 rows; 1.01 s starts a second window.
TEST_F(QwenCheckpointRuntime, FeaturesEncoderRowsAndTeacherForcedLogitsMatchTorch) {
    // Stage by stage, our own encoder output is compared but not passed on, so an error in one
    // stage cannot hide or cause one in the next.
    for (const auto& [storage, audio, rows] : {std::tuple{kStorages[0], std::string("1_0"), 13u}, std::tuple{kStorages[0], std::string("1_01"), 26u},
                                               std::tuple{kStorages[1], std::string("1_0"), 13u}, std::tuple{kStorages[1], std::string("1_01"), 26u}}) {
        SCOPED_TRACE(std::string(storage.name) + " " + audio);
        Qwen3AsrPreparedRuntime& rt = *imported(storage).runtime;
        const std::string tag = std::string(storage.name) + "." + audio;
        const std::vector<float> samples = test::wav_samples(test::checkpoint_folder().folder() / ("chirp_" + audio + ".wav"));
        auto mel = qwen_logmel({audio::AudioSamples::borrowed(samples), 16000, 1}, rt.frontend);
        ASSERT_TRUE(mel) << mel.error().to_string();
        // The key has no storage part: both packs are held to the same features, and to a tighter
        // bound than the encoder rows.
        EXPECT_LE(relative_error(mel->values, reference()["mel." + audio].values), 1e-4);
        auto encoded = run_qwen_audio_encoder(rt.encoder, rt.encoder_weights, rt.encoder_config, *mel);
        ASSERT_TRUE(encoded) << encoded.error().to_string();
        EXPECT_EQ(encoded->rows, rows);
        EXPECT_LE(relative_error(encoded->values, reference()["enc." + tag].values), storage.tolerance);

        // The reference's own rows go in, so each step's logits are compared on the same input.
        const auto& ref_rows = reference()["enc." + tag].values;
        // The prompt reserves one position per encoder row, 13 or 26 here, in one unbroken span.
        auto prompt = build_qwen3_asr_decode_prompt(rt.config, &*rt.tokenizer, rows, {});
        ASSERT_TRUE(prompt);
        // Looks up a row for each prompt id, the audio positions included; the splice then puts
        // the audio rows in their place.
        auto token_rows = decoding::gather_mapped_token_embeddings(rt.embedding, prompt->token_ids);
        ASSERT_TRUE(token_rows);
        std::vector<std::uint64_t> positions(rows);
        // Fills in consecutive positions: with 13 rows and a span starting at s they run from s to
        // s + 12, one for each row to be spliced.
        std::iota(positions.begin(), positions.end(), std::uint64_t{prompt->audio_span_start});
        auto spliced = qwen_decoder::splice_prompt_audio_embeddings(prompt->token_ids.size(), positions, rt.config.llm_d_model,
                                                                    std::move(*token_rows), ref_rows);
        ASSERT_TRUE(spliced);
        const auto& g = rt.decoder.geometry;
        // The cache must hold the prompt and the tokens fed back after it. The 16 spare positions
        // are what the loop below may use, so a reference with a longer answer would need more.
        auto cache = qwen_decoder::build_qwen_host_kv_cache(g.n_layers, prompt->token_ids.size() + 16, g.n_kv_heads, g.head_dim,
                                                            rt.decoder.host_kv_element_type, false);
        ASSERT_TRUE(cache);
        Qwen3AsrStepDecoder decoder(rt.decoder, rt.embedding, std::move(*cache), std::move(spliced->rows), nullptr);
        const std::vector<std::uint32_t> tokens = reference_tokens(audio, storage.name);
        // Step 0 runs the prompt and step k has the first k reference tokens as history. The bound
        // is inclusive, so the logits after the last token are compared as well: 3 tokens give 4
        // comparisons.
        for (std::size_t step = 0; step <= tokens.size(); ++step) {
            // The history comes from the reference and not from our own logits, so one wrong
            // choice cannot change the input of the steps after it.
            auto logits = decoder.run_decoder_step({prompt->token_ids, std::span(tokens).first(step), step});
            ASSERT_TRUE(logits) << logits.error().to_string();
            EXPECT_LE(relative_error(logits->logits, reference()["logits." + tag + "." + std::to_string(step)].values), storage.tolerance)
                << "step " << step;
        }
        // The generated steps must not have added to the prompt's count.
        EXPECT_EQ(decoder.prompt_positions(), prompt->token_ids.size());
    }
}

TEST_F(QwenCheckpointRuntime, RequestsGiveTheReferenceTokensAndTextWithOrderedWords) {
    // The 30.5 s clip runs with f16 alone; the q8_0 storage is covered here by the 1 s clip.
    for (const auto& [storage, audio] : {std::pair{kStorages[0], std::string("1_0")}, std::pair{kStorages[0], std::string("1_01")},
                                         std::pair{kStorages[0], std::string("30_5")}, std::pair{kStorages[1], std::string("1_0")}}) {
        SCOPED_TRACE(std::string(storage.name) + " " + audio);
        const std::vector<float> samples = test::wav_samples(test::checkpoint_folder().folder() / ("chirp_" + audio + ".wav"));
        registry::TranscriptionOptions options;
        options.word_timestamps = true;
        auto result = run_qwen3_asr_request(runtime(storage), samples, options, nullptr);
        ASSERT_TRUE(result) << result.error();
        // Exact equality, although logits may differ within the tolerance: the choice at each step
        // still has to be the same token.
        EXPECT_EQ(result->tokens, reference_tokens(audio, storage.name));
        EXPECT_EQ(result->text, reference_text(audio, storage.name));
        // Without this check a result with no words would pass through the loop below unexamined.
        ASSERT_FALSE(result->words.empty());
        const float duration = static_cast<float>(samples.size()) / 16000.0f;
        float last = 0;
        std::string joined;
        for (const auto& w : result->words) {
            // last is the end of the previous word, so words may touch but not overlap or run
            // backwards.
            EXPECT_GE(w.start, last);
            EXPECT_LE(w.start, w.end);
            // The slack takes up float rounding where the last word ends with the clip; 16000
            // samples make 1.0 s.
            EXPECT_LE(w.end, duration + 1e-4f);
            last = w.end;
            joined += (joined.empty() ? "" : " ") + w.word;
        }
        // The words joined with single spaces must rebuild the text, so none may be lost, repeated
        // or split differently.
        EXPECT_EQ(joined, result->text);
    }
}

// A CPU request's host cache is admitted against the host-memory budget: without a memory broker
// (the test program's is on its main thread only) the decode is refused at the admission. The
// decode is canceled up front, so past the cache it would stop before touching the runner.
TEST_F(QwenCheckpointRuntime, ACpuRequestsHostCacheIsAdmittedAgainstTheHostMemoryBudget) {
    const std::vector<float> samples = test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav");
    Qwen3AsrPreparedRuntime& rt = runtime();
    auto mel = qwen3_asr_features(rt, samples);
    ASSERT_TRUE(mel);
    auto encoded = run_qwen3_asr_encoder(rt, rt.encoder, *mel);
    ASSERT_TRUE(encoded);
    const ggml_runtime::JobCancelToken canceled = ggml_runtime::new_job_cancel_token();
    ggml_runtime::request_cancel(canceled);
    std::optional<std::string> refused;
    // A new thread, because the broker belongs to the main one. The result is read after join, so
    // the string is not shared between running threads.
    std::thread([&] {
        auto decoded = decode_qwen3_asr_request(rt, rt.decoder, samples.size(), std::move(*encoded), {}, canceled);
        // A decode that got through would leave "decoded" here, and one stopped by the cancel
        // would leave the cancel's text, so the comparison below tells both from a refusal at the
        // admission.
        refused = decoded ? "decoded" : decoded.error().to_string();
    }).join();
    EXPECT_EQ(refused,
              "qwen3-asr runtime contract check failed: host_state_admission: system-memory allocation has no injected process-wide memory broker");
}

TEST_F(QwenCheckpointRuntime, AnExplicitLanguageIsRefusedAndABlankOnePasses) {
    const std::vector<float> samples = test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav");
    registry::TranscriptionOptions options;
    options.language = "en";
    auto refused = run_qwen3_asr_request(runtime(), samples, options, nullptr);
    ASSERT_FALSE(refused);
    // A search and not a comparison, as the request path may put its own words around the refusal.
    EXPECT_NE(refused.error().find(kQwen3AsrLanguageRefusal), std::string::npos) << refused.error();
    options.language = "  ";
    auto passed = run_qwen3_asr_request(runtime(), samples, options, nullptr);
    ASSERT_TRUE(passed) << passed.error();
    // Blank counts as no language given: the text is the reference's for the same clip.
    EXPECT_EQ(passed->text, reference_text("1_0"));
}

TEST_F(QwenCheckpointRuntime, ThePrefillRunsInChunksOfEightOnTheCpuAndAnEmptyHistoryAfterItIsRefused) {
    Qwen3AsrPreparedRuntime& rt = runtime();
    ASSERT_TRUE(rt.decoder.native_gqa_lane);
    // Twenty rows therefore run as chunks of 8, 8 and 4.
    EXPECT_EQ(qwen3_asr_prefill_chunk_rows(rt.decoder, 20), 8u);
    const std::vector<std::uint32_t> ids(20, 65);
    auto rows = decoding::gather_mapped_token_embeddings(rt.embedding, ids);
    ASSERT_TRUE(rows);
    const auto& g = rt.decoder.geometry;
    // Room for 32 positions, more than the 20 of the prompt, so capacity plays no part in the
    // refusal further down.
    auto cache = qwen_decoder::build_qwen_host_kv_cache(g.n_layers, 32, g.n_kv_heads, g.head_dim, rt.decoder.host_kv_element_type, false);
    ASSERT_TRUE(cache);
    Qwen3AsrStepDecoder decoder(rt.decoder, rt.embedding, std::move(*cache), std::move(*rows), nullptr);
    auto first = decoder.run_decoder_step({ids, {}, 0});
    ASSERT_TRUE(first) << first.error().to_string();
    // One row of logits, as long as the vocabulary, and not one for each of the 20 prompt
    // positions.
    EXPECT_EQ(first->logits.size(), rt.config.llm_vocab_size);
    EXPECT_EQ(decoder.prompt_positions(), 20u);
    // The count covers the three chunks together, in each layer.
    for (const auto& layer : decoder.cache()) EXPECT_EQ(layer.written_positions, 20u);
    // Step 1 says that a token has been generated, but the history is empty, so there is nothing
    // to feed the decoder and it must refuse.
    auto again = decoder.run_decoder_step({ids, {}, 1});
    ASSERT_FALSE(again);
    EXPECT_EQ(fmt_qwen3_asr_greedy_decode_error(again.error()),
              "qwen3-asr greedy decode decoder step failed: qwen3-asr generated token history is unexpectedly empty");
}

// A prefill needs rows and one cache per layer, rows first, on the host path and the token path.
TEST_F(QwenCheckpointRuntime, APrefillWithoutRowsOrWithACacheOfOtherLayersIsRefused) {
    Qwen3AsrPreparedRuntime& rt = runtime();
    const auto& g = rt.decoder.geometry;
    const std::vector<std::uint32_t> ids(4, 65);
    auto rows = decoding::gather_mapped_token_embeddings(rt.embedding, ids);
    ASSERT_TRUE(rows);
    const std::string zero = "qwen3-asr prefill token count is zero";
    // The expected text is built from the model's own layer count, so it stays right if the
    // checkpoint's size changes.
    const std::string mismatch = fmt::format("qwen3-asr layer/cache mismatch: layers={} caches={}", g.n_layers, g.n_layers + 1);
    // tokens picks the path, ids or ready-made rows; empty leaves the prompt out; layers sizes the
    // cache. The third case breaks both rules at once and expects the zero text, which shows that
    // the rows are checked first on the host path.
    const struct Case {
        bool tokens, empty;
        std::uint64_t layers;
        std::string text;
    } cases[] = {
        {false, true, g.n_layers, zero},  {false, false, g.n_layers + 1, mismatch}, {false, true, g.n_layers + 1, zero},
        {true, true, g.n_layers, zero},   {true, false, g.n_layers + 1, mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto cache = qwen_decoder::build_qwen_host_kv_cache(c.layers, 32, g.n_kv_heads, g.head_dim, rt.decoder.host_kv_element_type, false);
        ASSERT_TRUE(cache);
        // Optional, so that either constructor can fill it and the decoder still lives on to the
        // step below.
        std::optional<Qwen3AsrStepDecoder> decoder;
        if (c.tokens) {
            decoder.emplace(rt.decoder, rt.embedding, std::move(*cache), Qwen3AsrTokenPrompt{c.empty ? std::vector<std::uint32_t>{} : ids, {}, {}}, nullptr);
        } else {
            decoder.emplace(rt.decoder, rt.embedding, std::move(*cache), c.empty ? std::vector<float>{} : *rows, nullptr);
        }
        // The step gets the four ids even when the decoder was given an empty prompt, so the
        // refusal is about what the decoder holds and not about this argument.
        auto step = decoder->run_decoder_step({ids, {}, 0});
        ASSERT_FALSE(step);
        EXPECT_EQ(fmt_qwen3_asr_greedy_decode_error(step.error()), "qwen3-asr greedy decode decoder step failed: " + c.text);
    }
}

// On a simulated GPU the runtime computes with the device's buffers and without native
// grouped-query attention; the tokens stay the reference's.
TEST_F(QwenCheckpointRuntime, ARuntimeOnASimulatedGpuGivesTheReferenceTokens) {
    // Declared first and so destroyed last: the simulated device has to outlive the runtime built
    // on it.
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    auto source = ggml_runtime::open_runtime_source(test::imported_pack());
    ASSERT_TRUE(source);
    auto rt = build_qwen3_asr_prepared_runtime(*source, ggml_runtime::GraphBackendKind::Gpu, 1);
    ASSERT_TRUE(rt) << rt.error();
    EXPECT_EQ(rt->decoder.runner.backend_kind, ggml_runtime::GraphBackendKind::Gpu);
    // The CPU runtime has this flag set, and the chunk size asked for further down differs between
    // the two as well.
    EXPECT_FALSE(rt->decoder.native_gqa_lane);
    // The decoder's matrices are the pack's tensors loaded on its runner's device.
    ASSERT_TRUE(rt->decoder.loaded);
    // Layer index 1 must hold the loaded tensor named blk.1, which ties the layer order to the
    // pack's names.
    EXPECT_EQ(rt->decoder.layers[1].down, rt->decoder.loaded->find("blk.1.ffn_down.weight"));
    // Encoder and decoder bind the one loaded-weight set of the pack.
    const QwenUnifiedLanes lanes = qwen_unified_lanes(rt->encoder, rt->decoder);
    EXPECT_EQ(lanes.decoder, (QwenRunnerLane{ggml_runtime::GraphBackendKind::Gpu, false}));
    EXPECT_EQ(lanes.encoder.backend, ggml_runtime::GraphBackendKind::Gpu);
    ASSERT_TRUE(lanes.encoder_weights && lanes.decoder_weights);
    // Equal context addresses mean one set of weights in memory; a second load would have an
    // address of its own.
    EXPECT_EQ(lanes.encoder_weights->context_address, lanes.decoder_weights->context_address);
    // Without a graph logits head there is no logits lane; with one on the decoder's runner the rule holds.
    auto refused = validate_unified_runtime_lanes(lanes, ggml_runtime::GraphBackendKind::Gpu);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unified runtime requires one direct GPU lane: expected=(Gpu, false), encoder=(Gpu, false), decoder=(Gpu, false), logits=None");
    QwenUnifiedLanes with_head = lanes;
    // The decoder's own lane is reused for the logits, so the three lanes agree and the same rule
    // that refused the pack now passes.
    with_head.logits = lanes.decoder;
    EXPECT_TRUE(validate_unified_runtime_lanes(with_head, ggml_runtime::GraphBackendKind::Gpu));
    // On this device the whole prompt goes in one chunk, where the CPU runtime takes 8 rows at a
    // time.
    EXPECT_EQ(qwen3_asr_prefill_chunk_rows(rt->decoder, 20), 20u);
    auto result = run_qwen3_asr_request(*rt, test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_01.wav"), {}, nullptr);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->tokens, reference_tokens("1_01"));
    // Prompt ids go through the device embedding into the resident planes, leaving the host cache
    // unwritten; the CPU runtime embeds them on the host. Both give the same logits.
    const std::vector<std::uint32_t> ids(20, 65);
    std::vector<float> logits[2];
    for (Qwen3AsrPreparedRuntime* on : {&runtime(), &*rt}) {
        // Also the index into logits below: 0 is the CPU runtime, 1 the simulated GPU. Inside the
        // loop it hides the device object of the same name.
        const bool device = on == &*rt;
        const auto& g = on->decoder.geometry;
        auto cache = qwen_decoder::build_qwen_host_kv_cache(g.n_layers, 32, g.n_kv_heads, g.head_dim, on->decoder.host_kv_element_type, false);
        ASSERT_TRUE(cache);
        Qwen3AsrStepDecoder decoder(on->decoder, on->embedding, std::move(*cache), Qwen3AsrTokenPrompt{ids, {}, {}}, nullptr);
        auto first = decoder.run_decoder_step({ids, {}, 0});
        ASSERT_TRUE(first) << first.error().to_string();
        EXPECT_EQ(decoder.prompt_positions(), 20u);
        EXPECT_EQ(decoder.cache()[0].written_positions, device ? 0u : 20u);
        logits[device] = std::move(first->logits);
    }
    double peak = 0, worst = 0;
    for (std::size_t i = 0; i < logits[0].size(); ++i) {
        // The scale is the largest CPU logit, not each entry's own size, because an entry close to
        // zero would make a tiny difference look large. With a peak of 10 the allowed gap is 0.02.
        peak = std::max(peak, double(std::abs(logits[0][i])));
        worst = std::max(worst, double(std::abs(logits[0][i] - logits[1][i])));
    }
    EXPECT_LE(worst, 2e-3 * peak);
}

// The host half is admitted with a quote that covers what it keeps, under the family's resource id.
TEST_F(QwenCheckpointRuntime, TheHostHalfQuoteCoversWhatItKeeps) {
    auto source = ggml_runtime::open_runtime_source(test::imported_pack());
    ASSERT_TRUE(source);
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    ASSERT_TRUE(metadata && reader);
    // The quote is worked out from the metadata and the tensor index, before anything is built.
    // The content id passed here comes back as the end of the resource id.
    auto quote = quote_qwen3_asr_prepared_runtime(*metadata, *reader->index, "sha256:00");
    ASSERT_TRUE(quote) << quote.error().detail;
    EXPECT_EQ(quote->resource_id, "prepared-runtime:vestral_core::models::qwen::prepared_runtime::Qwen3AsrPreparedRuntime:sha256:00");
    // Measured on a runtime that has been built, so the estimate is held against real sizes.
    auto retained = qwen3_asr_host_runtime_retained_bytes(runtime());
    ASSERT_TRUE(retained) << retained.error();
    // The quote may be too large but not too small: memory kept beyond it would not have been
    // admitted.
    EXPECT_GE(quote->retained_bytes, *retained);
    // Guards the line above, which a measurement of zero would satisfy for any quote.
    EXPECT_GT(*retained, 0u);
}

// A context of 64 positions: the 1.01 s prompt (57 positions) leaves 7 tokens, one short of the
// text and its end; the 30.5 s prompt does not fit at all.
TEST_F(QwenCheckpointRuntime, ASpentBudgetAndAPromptBeyondTheContextAreRefused) {
    testing::TempDir dir;
    const auto folder = dir.path() / "short-context";
    // Works on a copy, because the checkpoint folder is shared with the other tests and must keep
    // its 1024 positions.
    std::filesystem::copy(test::checkpoint_folder().folder(), folder);
    const std::string config = "sed -i 's/\"max_position_embeddings\": 1024/\"max_position_embeddings\": 64/' " + (folder / "config.json").string();
    ASSERT_EQ(std::system(config.c_str()), 0);
    auto written = convert_local_qwen_source_to_runtime_pack(test::import_request(folder, dir.path() / "short.vstr"));
    ASSERT_TRUE(written) << written.error().message;
    auto source = ggml_runtime::open_runtime_source(*written);
    ASSERT_TRUE(source);
    auto rt = build_qwen3_asr_prepared_runtime(*source, ggml_runtime::GraphBackendKind::Cpu, 1);
    ASSERT_TRUE(rt) << rt.error();
    // sed also exits with 0 when its pattern matches nothing, so this is the check that the edit
    // took effect.
    ASSERT_EQ(rt->config.llm_max_positions, 64u);
    // The 1.01 s prompt is 26 audio rows and 31 other positions, 57 in all, and 64 - 57 = 7. The
    // 30.5 s clip starts 31 windows of 13 rows, so its prompt is 403 + 31 = 434, far past the 64.
    const std::pair<const char*, std::string> cases[] = {
        {"chirp_1_01.wav", "qwen3-asr greedy decode reached max_generated_tokens=7 before EOT; generated_tokens=["},
        {"chirp_30_5.wav", "qwen3-asr decode token budget is unavailable: prompt_tokens=434 exhausts llm_max_positions=64"},
    };
    // The first clip fails during the decode, when its budget runs out; the second fails before
    // it, when the budget is worked out.
    for (const auto& [file, text] : cases) {
        SCOPED_TRACE(file);
        auto result = run_qwen3_asr_request(*rt, test::wav_samples(folder / file), {}, nullptr);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(text), std::string::npos) << result.error();
    }
    // The spent budget names the seven tokens it made.
    auto spent = run_qwen3_asr_request(*rt, test::wav_samples(folder / "chirp_1_01.wav"), {}, nullptr);
    ASSERT_FALSE(spent);
    const std::string list = spent.error().substr(spent.error().find("generated_tokens=["));
    EXPECT_TRUE(list.ends_with("]")) << list;
    // Six commas separate seven tokens, the whole budget. The line above makes sure that the list
    // is the end of the message, so no later comma is counted.
    EXPECT_EQ(std::count(list.begin(), list.end(), ','), 6) << list;
    // The serve batch's decode request for the long clip is refused with the same text.
    const std::vector<float> long_clip = test::wav_samples(folder / "chirp_30_5.wav");
    auto mel = qwen3_asr_features(*rt, long_clip);
    ASSERT_TRUE(mel);
    auto encoded = run_qwen3_asr_encoder(*rt, rt->encoder, *mel);
    ASSERT_TRUE(encoded);
    Qwen3AsrServeBatchInputs inputs;
    inputs.samples = long_clip.size();
    // The refusal comes while the request is being put together, so a clip that cannot fit does
    // not reach a batch.
    auto batched = qwen3_asr_serve_batch_request(*rt, inputs, std::move(*encoded), {});
    ASSERT_FALSE(batched);
    EXPECT_EQ(batched.error().to_string(),
              "qwen3-asr greedy decode loop failed: qwen3-asr decode token budget is unavailable: prompt_tokens=434 exhausts llm_max_positions=64");
}

// Asked before each chunk after the first, the cancel stops the chunked prefill before the next one.
TEST_F(QwenCheckpointRuntime, ACancelDuringThePrefillIsTheCancelledResult) {
    Qwen3AsrPreparedRuntime& rt = runtime();
    const std::vector<std::uint32_t> ids(20, 65);
    auto rows = decoding::gather_mapped_token_embeddings(rt.embedding, ids);
    ASSERT_TRUE(rows);
    const auto& g = rt.decoder.geometry;
    auto cache = qwen_decoder::build_qwen_host_kv_cache(g.n_layers, 32, g.n_kv_heads, g.head_dim, rt.decoder.host_kv_element_type, false);
    ASSERT_TRUE(cache);
    auto control = ggml_runtime::new_job_cancel_token();
    // Requested before the decoder exists. The first chunk still runs, because the token is asked
    // from the second chunk on.
    ggml_runtime::request_cancel(control);
    Qwen3AsrStepDecoder decoder(rt.decoder, rt.embedding, std::move(*cache), std::move(*rows), control);
    auto first = decoder.run_decoder_step({ids, {}, 0});
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, decoding::Seq2SeqGreedyDecodeError::Kind::CanceledByTranscriptionControl);
    EXPECT_EQ(fmt_qwen3_asr_greedy_decode_error(first.error()), "qwen3-asr greedy decode canceled by transcription control");
    for (const auto& layer : decoder.cache()) EXPECT_EQ(layer.written_positions, 8u);  // the first chunk's rows stay
    // The layers hold 8 written rows, yet the prompt counts as 0 positions: the count is set when
    // the whole prefill is done, so a cut-off prompt is not taken for a complete one.
    EXPECT_EQ(decoder.prompt_positions(), 0u);

    // With the token installed on the thread the graph itself stops: cancelled, nothing written.
    auto again_rows = decoding::gather_mapped_token_embeddings(rt.embedding, ids);
    auto again_cache = qwen_decoder::build_qwen_host_kv_cache(g.n_layers, 32, g.n_kv_heads, g.head_dim, rt.decoder.host_kv_element_type, false);
    ASSERT_TRUE(again_rows && again_cache);
    // This decoder gets no token of its own, so a cancel can reach it through the thread alone and
    // the check between chunks cannot be what stops it.
    Qwen3AsrStepDecoder stopped(rt.decoder, rt.embedding, std::move(*again_cache), std::move(*again_rows), nullptr);
    // Installs the canceled token on this thread until the end of the test, and has to stand
    // before the step that it is to stop.
    ggml_runtime::JobCancelTokenGuard installed(control);
    auto aborted = stopped.run_decoder_step({ids, {}, 0});
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().kind, decoding::Seq2SeqGreedyDecodeError::Kind::CanceledByTranscriptionControl) << aborted.error().to_string();
    // Zero here against 8 above: the graph stopped inside the first chunk, and its rows do not
    // count as written.
    for (const auto& layer : stopped.cache()) EXPECT_EQ(layer.written_positions, 0u);
}

// A pack without the family's keys fails in the contract stage, under the registry's contract text.
TEST(Qwen3AsrHostRuntime, APackWithoutTheFamilysKeysFailsAsTheRuntimeContractsValidation) {
    testing::TempDir dir;
    const auto path = dir.path() / "keyless.vstr";
    // A single key and, below, no tensors: enough for the file to open as a pack, so the failure
    // comes from the family's contract and not from reading the file.
    const ggml_runtime::PackMetadataMap metadata = {{"vestral.package.kind", {std::string("model-pack")}}};
    auto written = ggml_runtime::write_gguf_pack(path, metadata, {});
    ASSERT_TRUE(written) << written.error().to_string();
    auto source = ggml_runtime::open_runtime_source(path);
    ASSERT_TRUE(source);
    auto built = build_qwen3_asr_host_runtime(*source);
    ASSERT_FALSE(built);
    // The text is compared up to the validation's own detail, which is left open.
    EXPECT_TRUE(built.error().to_string().starts_with("builtin qwen prepared runtime build failed: qwen3-asr runtime contract check failed: runtime tensor "
                                                      "contract 'qwen3-asr.runtime-tensors.v1' validation failed: "))
        << built.error().to_string();
}

}  // namespace
}  // namespace vestral::models::qwen
