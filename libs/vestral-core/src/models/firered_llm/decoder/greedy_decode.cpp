#include "models/firered_llm/decoder/greedy_decode.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "execution/request_inputs.h"
#include "ggml_runtime/runner_options.h"
#include "models/qwen_decoder/family_loader.h"
#include "models/qwen_decoder/host_kv_admission.h"
#include "models/qwen_decoder/prompt_splice.h"
#include "models/qwen_decoder/whole_decoder.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::firered_llm {

namespace {

using decoding::Seq2SeqGreedyDecodeError;
using DK = FireRedLlmDecoderError::Kind;

// Describes a failure as the decoder error of `kind`, or as that error's display text.
auto as_error(DK kind) {
    return [kind](const auto& error) { return FireRedLlmDecoderError{kind, failure_text(error)}; };
}
auto as_text(DK kind) {
    return [kind](const auto& error) { return as_error(kind)(error).to_string(); };
}

}  // namespace

FireRedLlmDecodeState::FireRedLlmDecodeState(FireRedLlmDecoderRuntime& runtime, qwen_decoder::QwenHostKvCache cache, const FireRedLlmPrompt& prompt,
                                             std::span<const float> speech_rows)
    : runtime_(runtime), cache_(std::move(cache)), prompt_(prompt), speech_rows_(speech_rows) {}

decoding::Seq2SeqStepResult FireRedLlmDecodeState::run_decoder_step(const decoding::Seq2SeqStepInput& input) {
    auto logits = prompt_length_ == 0 ? prefill() : step(input.generated_tokens);
    if (!logits) return std::unexpected(Seq2SeqGreedyDecodeError::decoder_step_failed(std::move(logits.error())));
    return decoding::Seq2SeqStepLogits{std::move(*logits), std::nullopt};
}

std::expected<std::vector<float>, std::string> FireRedLlmDecodeState::logits_of(std::span<const float> hidden) {
    return transform_error(qwen_decoder::qwen_decoder_logits(runtime_.decoder, hidden), as_text(DK::LogitsHead));
}

std::expected<void, std::string> FireRedLlmDecodeState::write_rows(const qwen_decoder::WholeDecoderStepOutput& out, std::uint64_t first, std::uint64_t rows) {
    return transform_error(append_firered_llm_host_kv_rows(first, rows, out.layer_kv, runtime_.decoder.kv_width, cache_),
                           [](const auto& e) { return e.to_string(); });
}

std::expected<std::vector<float>, std::string> FireRedLlmDecodeState::prefill() {
    const std::uint64_t n = prompt_.ids.size(), d = runtime_.decoder.geometry.d_model;
    FirstFailure<std::string> run;
    run.refuse_if(n == 0, [] { return FireRedLlmDecoderError{DK::PrefillNoFinalHidden, {}}.to_string(); });
    auto rows = run.value([&] { return decoding::gather_mapped_token_embeddings(runtime_.embedding, prompt_.ids); }, as_text(DK::TokenEmbeddingGather));
    std::vector<std::uint64_t> positions(prompt_.speech_rows);
    for (std::uint64_t i = 0; i < positions.size(); ++i) positions[i] = prompt_.speech_start + i;
    auto spliced = run.value([&] { return qwen_decoder::splice_prompt_audio_embeddings(n, positions, d, std::move(*rows), speech_rows_); },
                             as_text(DK::PromptEmbedding));
    auto out = run.value([&] { return qwen_decoder::prefill_whole_decoder_single(runtime_.decoder, spliced->rows, n, kFireRedLlmRopeBase); },
                         as_text(DK::Graph));
    run.take([&] { return write_rows(*out, 0, n); });
    run.refuse_if(out && out->hidden.size() < n * d, [] { return FireRedLlmDecoderError{DK::PrefillNoFinalHidden, {}}.to_string(); });
    if (!run) return std::move(run).failure();
    prompt_length_ = n;
    return logits_of(std::span(out->hidden).subspan((n - 1) * d, d));
}

std::expected<std::vector<float>, std::string> FireRedLlmDecodeState::step(std::span<const std::uint32_t> generated) {
    FirstFailure<std::string> run;
    run.refuse_if(generated.empty(), [] { return std::string("firered-llm generated token history is unexpectedly empty"); });
    const std::uint64_t position = prompt_length_ + generated.size() - 1;
    auto row = run.value([&] { return decoding::gather_mapped_token_embeddings(runtime_.embedding, generated.last(1)); }, as_text(DK::TokenEmbeddingGather));
    auto out = run.value([&] { return qwen_decoder::decode_step_whole_decoder_host(runtime_.decoder, *row, position, cache_, kFireRedLlmRopeBase); },
                         as_text(DK::Graph));
    run.take([&] { return write_rows(*out, position, 1); });
    if (!run) return std::move(run).failure();
    return logits_of(out->hidden);
}

std::expected<std::unique_ptr<FireRedLlmDecoderRuntime>, FireRedLlmDecoderError> build_firered_llm_decoder_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                                                 const FireRedLlmDecoderConfig& c,
                                                                                                                 ggml_runtime::GraphBackendKind placement) {
    qwen_decoder::QwenDecoderRuntimeOptions options;
    // The job's CPU threads when it names them, else the machine's default; never one by omission.
    options.cpu_threads = execution::current_request_inputs().cpu_threads.value_or(ggml_runtime::env_ggml_cpu_threads(0, 0).value_or(1));
    options.backend = placement;
    if (placement != ggml_runtime::GraphBackendKind::Cpu) options.bind_native = &source;
    options.host_only = true;
    // The head multiplies the pack's stored matrix on the decoder's threads: a step reads it once.
    options.graph_logits = true;
    FirstFailure<FireRedLlmDecoderError> build;
    auto decoder = build.value(
        [&] {
            return qwen_decoder::load_qwen_llm_decoder_runtime(source, {c.n_layers, c.d_model, c.n_heads, c.n_kv_heads, c.head_dim, c.ffn_dim, c.vocab_size},
                                                              qwen_decoder::kFireRedLlmDecoderBinding, options);
        },
        [](const qwen_decoder::QwenFamilyDecoderError& e) {
            using QK = qwen_decoder::QwenFamilyDecoderError::Kind;
            const DK kind = e.kind == QK::Graph ? DK::Graph : e.kind == QK::LogitsHead ? DK::LogitsHead : DK::TensorRead;
            return FireRedLlmDecoderError{kind, e.message};
        });
    auto reader = build.value([&] { return ggml_runtime::open_gguf_tensor_reader(source); }, as_error(DK::TensorRead));
    auto embedding = build.value([&] { return decoding::map_token_embedding(*reader, "llm.tok_emb.weight", c.d_model, c.vocab_size); },
                                 as_error(DK::TokenEmbeddingGather));
    return std::move(build).result(
        [&] { return std::make_unique<FireRedLlmDecoderRuntime>(FireRedLlmDecoderRuntime{std::move(*decoder), std::move(*embedding), c}); });
}

std::expected<FireRedLlmDecodeResult, FireRedLlmExecutorError> decode_firered_llm_request(FireRedLlmDecoderRuntime& runtime, const FireRedLlmTokenizer& tokenizer,
                                                                              const FireRedLlmPrompt& prompt, std::span<const float> speech_rows,
                                                                              std::uint64_t logical_positions, const ggml_runtime::JobCancelToken& control) {
    const auto& g = runtime.decoder.geometry;
    // Admitted against the host-memory budget for the decode's lifetime.
    auto cache = qwen_decoder::allocate_qwen_host_kv_cache(kFireRedLlmHostKvLabel, g.n_layers, logical_positions, g.n_kv_heads, g.head_dim,
                                                           runtime.decoder.host_kv_element_type, false);
    using XK = FireRedLlmExecutorError::Kind;
    if (!cache) return std::unexpected(FireRedLlmExecutorError{XK::Decoder, std::move(cache.error())});
    FireRedLlmDecodeState state(runtime, std::move(cache->cache), prompt, speech_rows);
    decoding::Seq2SeqGreedyRequest request;
    request.prompt_tokens = prompt.ids;
    request.vocab_size = runtime.config.vocab_size;
    request.max_generated_tokens = kFireRedLlmGenerationBudget;
    request.eot_token_id = runtime.config.chatml_im_end_token_id;
    decoding::Seq2SeqLoopCallbacks callbacks;
    callbacks.decode_text = [&tokenizer](std::span<const std::uint32_t> ids) {
        return transform_error(detokenize_firered_llm(tokenizer, ids),
                               [](const auto& e) { return Seq2SeqGreedyDecodeError::tokenizer_decode_failed(e.to_string()); });
    };
    auto out = decoding::seq2seq_greedy_decode_loop(request, state, callbacks, control);
    if (!out) return std::unexpected(FireRedLlmExecutorError{XK::GreedyDecode, out.error().to_string()});
    const decoding::DecodeStopReason stop_reason = decoding::stop_reason_of(*out);
    return FireRedLlmDecodeResult{std::move(out->tokens), std::move(out->text), stop_reason};
}

}  // namespace vestral::models::firered_llm
