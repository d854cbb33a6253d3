/*
 * Covers a prepared runtime's life as plain functions: quoting its memory from the pack, building
 * it, measuring what it holds, and serving requests with it. Quote and build read the same
 * metadata and config, so the estimate follows the pack that is later loaded. Requests share one
 * path from samples to logits, which checks the audio, normalises it, runs the encoder and gives
 * the graph memory back; decoding and word alignment then part ways from those logits.
 */
#include "models/wav2vec2_ctc/executor/request.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "arch/registry_error.h"
#include "audio/audio_buffer.h"
#include "common/checked_math.h"
#include "decoding/ctc_char_words.h"
#include "decoding/ctc_traced_decode.h"
#include "decoding/ctc_word_alignment.h"
#include "decoding/runtime_memory_quote.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/wav2vec2_ctc/encoder/encoder_graph.h"
#include "models/wav2vec2_ctc/frontend/waveform.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/tensor_reader_open.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::models::wav2vec2_ctc {

namespace {

constexpr std::string_view kOwnerLabel = "wav2vec2-ctc";
constexpr std::string_view kQuoteStage = "wav2vec2_ctc_runtime_quote";

// Used by both the quote and the build, so the same parse limits hold for both.
std::expected<ggml_runtime::GgufMetadata, std::string> read_metadata(const ggml_runtime::RuntimeSource& source) {
    return transform_error(ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits),
                           [](const auto& e) { return e.message; });
}

std::string reader_failure(const ggml_runtime::TensorReaderOpenError& e) { return e.to_string(); }

std::string message_of(decoding::RuntimeMemoryQuoteError e) { return std::move(e.message); }

}  // namespace

// Each step is a lambda because it relies on the ones before it: the binding quote, for instance,
// dereferences the reader, which is empty until the pack has been opened. The first failure is the
// one reported.
std::expected<host_memory::HostStateQuote, std::string> quote_wav2vec2_ctc_runtime(const ggml_runtime::RuntimeSource& source) {
    FirstFailure<std::string> run;
    const auto metadata = run.take([&] { return read_metadata(source); });
    const auto config = run.take([&] { return parse_wav2vec2_ctc_runtime_config(metadata); }, prefixed(""));
    std::optional<ggml_runtime::GgufTensorReader> reader;
    run.put(reader, [&] { return ggml_runtime::open_gguf_tensor_reader(source); }, reader_failure);
    const auto tokenizer = run.take([&] { return decoding::quote_tokenizer_metadata(metadata, kOwnerLabel); }, message_of);
    const auto binding = run.take([&] { return quote_wav2vec2_weight_binding(*reader->index, config); }, message_of);
    // What the runtime keeps is its tokenizer and graph handle lists; while it is built the host
    // weights live beside those lists. A request's activations are admitted by its graph runner,
    // sized to that request, so a long utterance is refused there before anything is allocated.
    const std::uint64_t kept_parts[] = {binding.graph_retained_bytes, tokenizer};
    const auto retained = run.take([&] { return decoding::sum_quote_parts_checked(kept_parts, kOwnerLabel, "quoted runtime retained bytes"); }, message_of);
    const std::uint64_t construction_parts[] = {binding.graph_retained_bytes, binding.retained_bytes};
    const auto construction = run.take([&] { return decoding::sum_quote_parts_checked(construction_parts, kOwnerLabel, "quoted graph construction bytes"); }, message_of);
    // Failures are settled before the arithmetic, so the sums below work only on results that were
    // really obtained.
    if (!run) return std::move(run).failure();
    // The tokenizer is held throughout, while reading the weights and building the graph are
    // separate phases, so only the larger of the two counts. With a tokenizer of 10, graph lists
    // of 5, host weights of 100 and a binding peak of 120, construction is 105, the peak 130 and
    // the retained size 15.
    auto peak = checked_add(tokenizer, std::max(binding.peak_bytes, construction));
    if (!peak) {
        std::string text = "quoted runtime peak overflowed";
        ggml_runtime::note_stage_failure(text, kQuoteStage);
        return std::unexpected(std::move(text));
    }
    return transform_error(host_memory::new_host_state_quote("wav2vec2-ctc-prepared-runtime:" + ggml_runtime::runtime_source_content_id(source), *peak, retained),
                           [](const auto& e) { return e.stage + ": " + e.detail; });
}

// Adds up the same two parts that the quote counts as retained, the tokenizer and the graph handle
// lists, but taken from the runtime as built. A part added to one sum belongs in the other as
// well.
std::expected<std::uint64_t, std::string> measure_wav2vec2_ctc_runtime_retained(const Wav2Vec2CtcPreparedRuntime& prepared) {
    FirstFailure<std::string> run;
    const std::uint64_t parts[] = {run.take([&] { return measure_wav2vec2_ctc_tokenizer_bytes(prepared.tokenizer); }),
                                   run.take([&] { return measure_wav2vec2_graph_handle_bytes(*prepared.runtime); })};
    const auto total = run.take([&] { return decoding::sum_quote_parts_checked(parts, "wav2vec2-ctc", "runtime retained bytes"); },
                                [](const auto& e) { return "model_runtime_memory: " + e.message; });
    return std::move(run).result(total);
}

// Everything that can be checked on the host comes before the device runtime is built. The host
// weights are local to this function, so they are released when it returns and do not count as
// retained.
std::expected<Wav2Vec2CtcPreparedRuntime, std::string> build_wav2vec2_ctc_prepared_runtime(const ggml_runtime::RuntimeSource& source, bool accelerated) {
    FirstFailure<std::string> run;
    const auto metadata = run.take([&] { return read_metadata(source); });
    const auto config = run.take([&] { return parse_wav2vec2_ctc_runtime_config(metadata); }, prefixed(""));
    auto tokenizer = run.take([&] { return load_wav2vec2_ctc_tokenizer(metadata); });
    std::optional<ggml_runtime::GgufTensorReader> reader;
    run.put(reader, [&] { return ggml_runtime::open_gguf_tensor_reader(source); }, reader_failure);
    const auto host = run.take([&] { return wav2vec2_weight_binding(*reader, config); }, prefixed(""));
    // The layers actually bound are compared with the configured count before the runtime is made
    // from them, since the encoder later runs whatever layers the runtime holds.
    run.take([&] { return check_wav2vec2_ctc_block_stack(config.n_layers, host.layers.size()); });
    const auto placement = accelerated ? ggml_runtime::GraphBackendKind::Gpu : ggml_runtime::GraphBackendKind::Cpu;
    auto runtime = run.take([&] { return build_wav2vec2_ctc_runtime(host, config, source, placement); }, prefixed(""));
    return std::move(run).result(Wav2Vec2CtcPreparedRuntime{.config = config, .tokenizer = std::move(tokenizer), .runtime = std::move(runtime)});
}

namespace {

// The CTC head's logits of the samples, one row per encoder frame.
struct Wav2Vec2CtcLogits {
    // The rows point into this buffer. Moving the struct keeps them valid because a moved vector
    // keeps its storage; a copy would have rows that still point into the original.
    std::vector<float> values;
    std::vector<std::span<const float>> rows;
};

std::expected<Wav2Vec2CtcLogits, std::string> wav2vec2_ctc_logits(Wav2Vec2CtcPreparedRuntime& prepared, std::span<const float> samples) {
    // The alignment path tests this same bound again to classify the failure, so the two must stay
    // equal.
    if (samples.size() < kMinimumSamples) {
        return std::unexpected(fmt::format("wav2vec2-ctc frontend: audio too short ({} samples) for the conv feature extractor", samples.size()));
    }
    // One such sample spreads through the normalisation and every convolution to the logits.
    if (audio::has_non_finite_sample(samples)) return std::unexpected(std::string("wav2vec2-ctc frontend requires finite 16 kHz mono f32 audio"));
    const std::vector<float> input = wav2vec2_encoder_input(prepared.config, samples);
    // The result is not examined yet, because the working set has to be released whether the
    // encoder succeeded or not.
    auto logits = compute_wav2vec2_ctc_logits(*prepared.runtime, input);
    // The graphs' working set goes back once computed; the encoder's own failure goes first.
    auto released = ggml_runtime::release_runner_scheduler(*prepared.runtime->runner);
    if (!logits) return std::unexpected(logits.error().to_string());
    if (!released) return std::unexpected(Wav2Vec2CtcEncoderError{Wav2Vec2CtcEncoderError::Kind::Graph, "release_transient_scheduler_working_set", released.error().to_string()}.to_string());
    // The values are moved into their final place first; the rows are cut from them afterwards.
    Wav2Vec2CtcLogits out{std::move(logits->values), {}};
    const std::uint64_t width = prepared.config.vocab_size;
    out.rows.reserve(logits->frames);
    // Row f starts at f · width: with a vocabulary of 32, frame 3 covers values 96 to 127. The
    // encoder has already checked that frames times vocabulary does not overflow.
    for (std::uint64_t f = 0; f < logits->frames; ++f) out.rows.emplace_back(out.values.data() + f * width, width);
    return out;
}

}  // namespace

// The common decode behind full requests and live partials. It returns the token spans and the
// frame count beside the text, which the word grouping needs later.
std::expected<decoding::CtcDecodeOutput, registry::CtcJobError> run_wav2vec2_ctc_encoder(Wav2Vec2CtcPreparedRuntime& prepared, std::span<const float> samples,
                                                                               const std::optional<std::vector<decoding::BiasPhrase>>& phrase_bias) {
    auto logits = wav2vec2_ctc_logits(prepared, samples);
    if (!logits) return std::unexpected(std::move(logits.error()));
    const std::uint64_t width = prepared.config.vocab_size;
    const std::vector<std::span<const float>>& rows = logits->rows;

    decoding::CtcDecodeInputs inputs;
    inputs.vocab_size = width;
    inputs.blank_token_id = prepared.config.blank_token_id;
    const Wav2Vec2CtcTokenizer& tokenizer = prepared.tokenizer;
    // The callbacks hold the tokenizer by reference; it belongs to the prepared runtime, which
    // outlives the decode.
    inputs.decode_text = [&tokenizer](std::span<const std::uint32_t> ids) { return decode_wav2vec2_ctc_char_ids(tokenizer.tokens, ids); };
    decoding::CtcPhraseBiasInputs bias;
    bias.phrases = phrase_bias;
    bias.encoder = [&tokenizer](std::string_view text) { return encode_wav2vec2_phrase_bias(tokenizer, text); };
    return decoding::run_ctc_decode_on_actor<registry::CtcJobError>(
        kWav2Vec2DecodePolicy, rows, inputs, bias, [](decoding::CtcGreedyDecodeError e) { return e.to_string(); }, registry::ctc_policy_job_error,
        std::nullopt);
}

std::expected<Wav2Vec2CtcTranscript, registry::CtcJobError> execute_wav2vec2_ctc_request(Wav2Vec2CtcPreparedRuntime& runtime, std::span<const float> samples,
                                                                               const std::optional<std::vector<decoding::BiasPhrase>>& phrase_bias,
                                                                               bool word_timings) {
    // Text and words come from this single decode, so asking for word timings does not run the
    // encoder a second time.
    auto decoded = run_wav2vec2_ctc_encoder(runtime, samples, phrase_bias);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    Wav2Vec2CtcTranscript out{std::move(decoded->text), {}};
    // Without word timings the word list stays empty, and a failure in grouping cannot affect the
    // text.
    if (!word_timings) return out;
    // The duration comes from the caller's samples at 16 kHz, so 24000 samples are 1.5 s. Together
    // with the frame count it ties token spans, which are in frames, to seconds.
    auto words = decoding::group_ctc_char_words(runtime.tokenizer.tokens, decoded->token_spans, static_cast<float>(samples.size()) / 16000.0f,
                                                decoded->frame_count);
    if (!words) return std::unexpected(std::move(words.error()));
    out.words = std::move(*words);
    return out;
}

// Places the given words on the audio without decoding any text. Its errors carry a last flag that
// marks a request at fault, set when the audio is too short for the extractor or for the words.
std::expected<decoding::WordAlignment, registry::CtcJobError> align_wav2vec2_ctc_words(Wav2Vec2CtcPreparedRuntime& runtime,
                                                                                       std::span<const float> samples,
                                                                                       std::span<const decoding::AlignmentWord> words) {
    auto logits = wav2vec2_ctc_logits(runtime, samples);
    // Audio too short for the feature extractor is the request's fault, as too short for the words is.
    if (!logits) return std::unexpected(registry::CtcJobError{std::move(logits.error()), false, samples.size() < kMinimumSamples});
    // Works in place on the buffer the rows point into, so the rows passed to the aligner below
    // already hold log probabilities.
    decoding::log_softmax_rows(logits->values, runtime.config.vocab_size);
    const decoding::CtcCharVocabulary vocabulary{runtime.tokenizer.tokens, runtime.tokenizer.token_ids, runtime.config.blank_token_id};
    auto aligned = decoding::align_ctc_char_words(words, vocabulary, logits->rows, static_cast<float>(samples.size()) / 16000.0f);
    if (!aligned) {
        // Too little audio for the words is the request's fault.
        const bool refused = aligned.error().kind == decoding::CtcAlignError::Kind::TooShort;
        // Any other kind of alignment error leaves the flag false and so is not blamed on the
        // request.
        return std::unexpected(registry::CtcJobError{aligned.error().to_string(), false, refused});
    }
    return std::move(*aligned);
}

}  // namespace vestral::models::wav2vec2_ctc
