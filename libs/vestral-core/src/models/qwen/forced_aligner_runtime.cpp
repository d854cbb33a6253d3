/*
 * Loads an aligner pack into a runtime and runs alignments on it, reusing the transcribing
 * family's host structures with a classification head in the logits slot. Building goes from
 * metadata to tensor contracts to weights to the two runners, and stops at the first failure with
 * the kind that names the stage. A run passes words and samples through pieces, features, encoder,
 * prompt, one decoder pass and the head, then turns the winning classes into repaired times per
 * word. The adapter class owns one runtime for its lifetime and reduces each error to a text and a
 * flag that tells a refused request from other failures.
 */
#include "models/qwen/forced_aligner_runtime.h"

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "models/qwen/decode_step.h"
#include "models/qwen/forced_aligner_prompt.h"
#include "models/qwen/forced_aligner_timestamps.h"
#include "models/qwen/request_path.h"
#include "models/qwen_decoder/prompt_splice.h"
#include "models/qwen_decoder/whole_decoder.h"
#include "ggml_runtime/runner_options.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"
#include "registry/prefill_embeddings.h"

namespace vestral::models::qwen {

namespace {

using RunError = ForcedAlignerError;

// Takes one of the error's alternatives and wraps it as the unexpected result, so it converts to
// the return type of both the builder and the run.
std::unexpected<RunError> run_failed(auto kind) { return std::unexpected(RunError{std::move(kind)}); }

// The aligner's keys read as the transcribing family's configuration: the embedding vocabulary
// is the decoder's, and it has no end or pad token of its own.
Qwen3AsrModelConfig asr_config_of(const ForcedAlignerConfig& c) {
    Qwen3AsrModelConfig out;
    out.n_mels = c.n_mels;
    out.n_fft = c.n_fft;
    out.win_length = c.win_length;
    out.hop_length = c.hop_length;
    out.audio_n_layers = c.audio_n_layers;
    out.audio_d_model = c.audio_d_model;
    out.audio_n_heads = c.audio_n_heads;
    out.llm_n_layers = c.llm_n_layers;
    out.llm_d_model = c.llm_d_model;
    out.llm_n_heads = c.llm_n_heads;
    out.llm_n_kv_heads = c.llm_n_kv_heads;
    out.llm_head_dim = c.llm_head_dim;
    // This sizes the token embedding table, not the head: the head's row count is classify_num and
    // is set separately on its own contract.
    out.llm_vocab_size = c.embed_vocab_size;
    out.llm_max_positions = c.max_positions;
    out.sample_rate = c.sample_rate_hz;
    out.audio_start_token_id = c.audio_start_token_id;
    out.audio_end_token_id = c.audio_end_token_id;
    out.audio_pad_token_id = c.audio_pad_token_id;
    return out;
}

// These four kinds depend on the words, the language, the audio length or the prompt length, so
// another request may succeed on the same runtime. A new error kind counts as a runtime failure
// until it is listed here.
bool refuses_request(const ForcedAlignerError& error) {
    return std::holds_alternative<RunError::TextProcessing>(error.kind) || std::holds_alternative<RunError::EmptyTranscript>(error.kind) ||
           std::holds_alternative<RunError::TimestampGrid>(error.kind) || std::holds_alternative<RunError::PromptTooLong>(error.kind);
}

// Adapts the runtime to the registry's interface, so callers see neither the pack's configuration
// nor its error variants.
class QwenForcedAligner final : public registry::ForcedAligner {
public:
    explicit QwenForcedAligner(ForcedAlignerRuntime runtime) : runtime_(std::move(runtime)) {}

    std::expected<decoding::WordAlignment, registry::ForcedAlignmentFailure> align(std::span<const decoding::AlignmentWord> words,
                                                                                   std::optional<std::string_view> language,
                                                                                   std::span<const float> samples) override {
        // No trace is passed, so the intermediate rows and logits are dropped when the run
        // returns.
        return transform_error(run_forced_alignment(runtime_, words, language, samples), [](const ForcedAlignerError& error) {
            return registry::ForcedAlignmentFailure{refuses_request(error), error.to_string()};
        });
    }

private:
    // Runs take this by mutable reference, so successive calls work through the same encoder and
    // decoder.
    ForcedAlignerRuntime runtime_;
};

}  // namespace

// The metadata checks come before the tensor reader is opened, so a pack with unacceptable values
// is refused without loading weights. Each later step reports under its own error kind.
std::expected<ForcedAlignerRuntime, ForcedAlignerError> build_forced_aligner_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                     std::uint64_t cpu_threads) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return run_failed(RunError::TensorRead{metadata.error().message});
    if (auto valid = validate_forced_aligner_metadata(*metadata); !valid) return std::unexpected(std::move(valid.error()));
    // The result is dereferenced directly, which relies on the validation just above having
    // accepted the same metadata; keep the two in this order.
    const ForcedAlignerConfig config = *read_forced_aligner_config(*metadata);
    // The grid check divides by the rate, timestamp_classes finds no rows when there are zero
    // classes, and a zero segment time would put every timestamp at 0 ms.
    if (config.classify_num == 0 || config.timestamp_segment_time_ms == 0 || config.sample_rate_hz == 0) {
        return run_failed(RunError::InvalidMetadata{"qwen3_forced_aligner.llm.classify_num", "the timestamp grid needs classes, a segment time and a rate"});
    }
    // The audio encoder divides its width by its heads: a zero or uneven split is refused here.
    if (auto sized = check_forced_aligner_sizes(config); !sized) return std::unexpected(std::move(sized.error()));
    const Qwen3AsrModelConfig asr = asr_config_of(config);
    auto tokenizer = load_forced_aligner_tokenizer(*metadata);
    if (!tokenizer) return run_failed(RunError::Tokenizer{std::move(tokenizer.error())});
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    if (!reader) return run_failed(RunError::TensorRead{reader.error().to_string()});
    // Every tensor but the head as the transcribing family checks it; the head has a class per row.
    auto contract = qwen3_asr_tensor_contract(*reader->index, asr, std::nullopt);
    if (!contract) return run_failed(RunError::InvalidMetadata{"<tensor contract>", contract.error().to_string()});
    // The head contract keeps the decoder geometry and replaces only the vocabulary size. The
    // embedding table keeps embed_vocab_size rows while the output matrix is expected to have
    // classify_num, so one shared size would not describe both tensors.
    qwen_decoder::QwenDecoderContractGeometry head_geometry = contract->geometry;
    head_geometry.vocab_size = config.classify_num;
    auto head_contract = qwen_decoder::build_qwen_decoder_contract(head_geometry, qwen3_asr_layer_name_set,
                                                                   {"output_norm.weight", "token_embd.weight", "output.weight"},
                                                                   qwen_decoder::QwenDecoderFamily::Qwen3);
    if (!head_contract) return run_failed(RunError::LogitsHead{std::move(head_contract.error())});
    // Read through the head contract, so the head yields one logit per timestamp class instead of
    // one per vocabulary entry.
    auto head = qwen_decoder::read_qwen_logits_head(*reader, *head_contract, qwen_decoder::kQwenRmsEpsilon);
    if (!head) return run_failed(RunError::LogitsHead{std::move(head.error())});
    auto frontend = load_qwen_mel_tensors(*reader, {asr.n_mels, asr.n_fft, asr.win_length, asr.hop_length, asr.sample_rate});
    if (!frontend) return run_failed(RunError::MelFrontend{frontend.error().to_string()});
    const QwenAudioEncoderConfig encoder_config{asr.n_mels, asr.audio_n_layers, asr.audio_d_model, asr.audio_n_heads, asr.llm_d_model};
    auto weights = load_qwen_audio_encoder_weights(*reader, encoder_config);
    if (!weights) return run_failed(RunError::AudioEncoder{weights.error().to_string()});
    // The row count here is the embedding vocabulary, since prompt token ids index this table.
    auto embedding = decoding::map_token_embedding(*reader, "token_embd.weight", asr.llm_d_model, asr.llm_vocab_size);
    if (!embedding) return run_failed(RunError::TokenEmbedding{embedding.error().to_string()});
    auto plans = qwen_decoder::plan_whole_decoder_layers(*reader->index, *head_contract);
    if (!plans) return run_failed(RunError::LayerProjection{plans.error()});
    // The initializers are positional and must follow the member order of Qwen3AsrHostRuntime. The
    // contract stored last is the head's, so its vocabulary size agrees with the logits head
    // beside it.
    Qwen3AsrHostRuntime host{asr,
                             std::move(*tokenizer),
                             std::move(*frontend),
                             encoder_config,
                             std::move(*weights),
                             std::move(*embedding),
                             std::make_shared<const qwen_decoder::QwenLogitsHead>(std::move(*head)),
                             std::make_shared<const std::vector<qwen_decoder::QwenLayerPlan>>(std::move(*plans)),
                             *head_contract};
    const auto cpu = ggml_runtime::GraphBackendKind::Cpu;
    auto encoder = new_qwen_audio_encoder_runner(source, cpu);
    if (!encoder) return run_failed(RunError::AudioEncoder{encoder.error().to_string()});
    // The decoder is built from host, so host can be moved into the result only after this call.
    auto decoder = build_qwen3_asr_decoder(source, host, cpu, cpu_threads, false);
    if (!decoder) return run_failed(RunError::DecoderGraph{decoder.error().to_string()});
    return ForcedAlignerRuntime{config, std::move(host), std::move(*encoder), std::move(*decoder)};
}

// The samples are taken as one channel at the configured rate, since the grid check divides their
// count by that rate. A caller's trace is written only when the run succeeds.
std::expected<decoding::WordAlignment, ForcedAlignerError> run_forced_alignment(ForcedAlignerRuntime& runtime,
                                                                                std::span<const decoding::AlignmentWord> words,
                                                                                std::optional<std::string_view> language,
                                                                                std::span<const float> samples, ForcedAlignmentTrace* trace) {
    const ForcedAlignerConfig& config = runtime.config;
    const Qwen3AsrHostRuntime& host = runtime.host;
    FirstFailure<RunError> check;
    const auto pieces = check.value([&] { return forced_aligner_pieces(words, language); });
    // The length is checked ahead of the feature step, so overlong audio is refused as a grid
    // failure.
    check.then([&] { return check_forced_aligner_grid(config, samples.size()); });
    const auto mel = check.value([&] { return qwen3_asr_features(host, samples); },
                                 [](const Qwen3AsrExecutionError& error) { return RunError{RunError::MelFrontend{error.to_string()}}; });
    // Both pieces and mel are dereferenced below, so this test has to come first.
    if (!check) return std::move(check).failure();
    auto encoded = run_qwen3_asr_encoder(host, runtime.encoder, *mel);
    if (!encoded) return run_failed(RunError::AudioEncoder{encoded.error().to_string()});
    // The number of pads must equal the encoder's row count, so the prompt and its length limit
    // can be settled only after the encoder has run, though still before the decoder pass.
    auto prompt = build_forced_aligner_prompt(config, *host.tokenizer, encoded->rows, pieces->pieces);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    const std::uint64_t count = prompt->token_ids.size(), d = config.llm_d_model;
    // Every id gets a row, the audio pads included; the splice below puts the encoder's rows in
    // the pads' places.
    auto token_rows = decoding::gather_mapped_token_embeddings(host.embedding, prompt->token_ids);
    if (!token_rows) return run_failed(RunError::TokenEmbedding{token_rows.error().to_string()});
    std::vector<std::uint64_t> audio_positions(encoded->rows);
    // With a span start of 1 and three encoder rows the positions are 1, 2 and 3, exactly the pads
    // the prompt inserted.
    for (std::uint64_t r = 0; r < encoded->rows; ++r) audio_positions[r] = prompt->audio_span_start + r;
    auto spliced = qwen_decoder::splice_prompt_audio_embeddings(count, audio_positions, d, std::move(*token_rows), encoded->values);
    if (!spliced) return run_failed(RunError::PromptEmbedding{spliced.error().to_string()});
    auto rows = registry::check_prefill_embeddings(std::move(spliced->rows), count, d);
    if (!rows) return run_failed(RunError::PrefillInput{rows.error()});
    // One pass over the whole prompt is enough because no token is generated: the timestamp tokens
    // are already in place, and their hidden states are what the head reads.
    auto pass = qwen_decoder::prefill_whole_decoder_single(runtime.decoder, rows->values, count, kQwen3AsrRopeBase);
    if (!pass) return run_failed(RunError::DecoderGraph{pass.error().to_string()});
    const std::uint64_t expected = 2 * pieces->pieces.size();
    // The size test also guards the pointer arithmetic below: each position is less than count, so
    // position * d + d stays within count * d. The second number reported is the count of pieces,
    // not of transcript words.
    if (prompt->timestamp_positions.size() != expected || pass->hidden.size() != count * d) {
        return run_failed(RunError::TimestampPositions{expected, pieces->pieces.size(), prompt->timestamp_positions.size()});
    }
    std::vector<float> logits;
    // The product is the number of logits, tested here because a wrapped value would make the
    // reservation below too small.
    if (std::uint64_t bytes = 0; __builtin_mul_overflow(expected, config.classify_num, &bytes)) return run_failed(RunError::TimestampBatchOverflow{});
    logits.reserve(expected * config.classify_num);
    // The head runs only at timestamp positions, not over the whole prompt. Rows are appended in
    // prompt order, so piece p owns rows 2p and 2p + 1, its start and its end.
    for (std::uint64_t position : prompt->timestamp_positions) {
        const std::span<const float> hidden(pass->hidden.data() + position * d, d);
        auto row = qwen_decoder::compute_qwen_logits(*host.logits_head, hidden);
        if (!row) return run_failed(RunError::LogitsHead{std::move(row.error())});
        logits.insert(logits.end(), row->begin(), row->end());
    }
    const std::vector<std::uint64_t> classes = timestamp_classes(logits, config.classify_num);
    std::vector<double> ms;
    // Class 12 with a segment time of 80 ms becomes 960 ms.
    for (std::uint64_t c : classes) ms.push_back(static_cast<double>(c) * config.timestamp_segment_time_ms);
    auto repaired = repair_timestamps(ms);
    if (!repaired) return run_failed(RunError::TextProcessing{std::move(repaired.error())});
    // The encoder rows and logits are moved out, so this must stay after the splice and the class
    // search that read them.
    if (trace != nullptr) *trace = {std::move(encoded->values), std::move(logits), classes, *repaired};
    // Passing the transcript's word count keeps one entry per input word, even for words that
    // produced no piece.
    return forced_aligned_words(*repaired, pieces->word_of_piece, words.size());
}

std::expected<std::shared_ptr<registry::ForcedAligner>, std::string> open_qwen3_forced_aligner(const ggml_runtime::RuntimeSource& pack) {
    // The job's override wins, then the environment setting, then a single thread.
    const std::uint64_t threads = ggml_runtime::job_cpu_thread_override().value_or(ggml_runtime::env_ggml_cpu_threads().value_or(1));
    auto aligner = transform_value(build_forced_aligner_runtime(pack, threads), [](ForcedAlignerRuntime runtime) {
        // Converted to the interface pointer here, so that the result has the type this function
        // returns.
        return std::shared_ptr<registry::ForcedAligner>(std::make_shared<QwenForcedAligner>(std::move(runtime)));
    });
    // Only the text survives at this point; the refused-request flag exists for alignment runs,
    // not for opening a pack.
    return transform_error(std::move(aligner), [](const ForcedAlignerError& error) { return error.to_string(); });
}

}  // namespace vestral::models::qwen
