#include "models/mimo_asr/decoder/backbone.h"

#include "common/first_failure.h"
#include "models/mimo_asr/import/tensor_contract.h"
#include "models/qwen_decoder/prompt_splice.h"
#include "models/qwen_decoder/resident_prefill.h"
#include "models/qwen_decoder/whole_decoder.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::mimo_asr {

namespace {

using BK = MimoBackboneError::Kind;

MimoBackboneError backbone_error(BK kind, std::string message) { return {kind, std::move(message), qwen_decoder::kMimoAsrDecoderBinding.error_prefix}; }

// A step's failure as the backbone error of `kind`.
auto failed_as(BK kind) {
    return [kind](const auto& error) { return backbone_error(kind, failure_text(error)); };
}

}  // namespace

std::expected<MimoBackbone, MimoBackboneError> load_mimo_backbone(const ggml_runtime::RuntimeSource& source, const MimoLlmConfig& llm,
                                                                  qwen_decoder::BackendClass backend) {
    qwen_decoder::QwenDecoderRuntimeOptions options;
    options.backend = backend;
    options.rms_epsilon = llm.rms_epsilon;
    // A device class gathers the prompt's token rows inside the prefill graph.
    options.device_token_embedding = backend != qwen_decoder::BackendClass::Cpu;
    FirstFailure<MimoBackboneError> run;
    auto decoder = run.value([&] { return qwen_decoder::load_qwen_llm_decoder_runtime(source, mimo_backbone_geometry(llm), qwen_decoder::kMimoAsrDecoderBinding, options); });
    auto reader = run.value([&] { return ggml_runtime::open_gguf_tensor_reader(source); }, failed_as(BK::TensorRead));
    auto embedding = run.value([&] { return decoding::map_token_embedding(*reader, "token_embd.weight", llm.embedding_length, llm.vocab_size); },
                               failed_as(BK::TokenEmbeddingGather));
    return std::move(run).result([&] { return MimoBackbone{std::move(*decoder), std::move(*embedding), llm.rope_freq_base}; });
}

std::expected<qwen_decoder::QwenHostKvCacheOwner, std::string> allocate_mimo_self_kv(const MimoBackbone& b, std::uint64_t logical_positions) {
    const auto& g = b.decoder.geometry;
    return qwen_decoder::allocate_qwen_host_kv_cache(kMimoSelfKvHostLabel, g.n_layers, logical_positions, g.n_kv_heads, g.head_dim,
                                                     b.decoder.host_kv_element_type, qwen_decoder::qwen_resident_mode(b.decoder));
}

MimoDecodeState::MimoDecodeState(MimoBackbone& backbone, qwen_decoder::QwenHostKvCache& cache, MimoBackbonePrompt prompt, ggml_runtime::JobCancelToken control)
    : backbone_(backbone), cache_(cache), pending_(std::move(prompt)), control_(std::move(control)) {}

// The first way the decoder takes: the token ids into its resident planes, the spliced hidden rows
// into them, or the spliced rows through the host cache.
std::expected<std::vector<float>, MimoBackboneError> MimoDecodeState::prefill() {
    MimoBackbonePrompt prompt = std::move(*pending_);
    pending_.reset();
    auto& decoder = backbone_.decoder;
    const std::uint64_t span = cache_.empty() ? 0 : cache_.front().max_positions;
    auto canceled = [this] { return canceled_ = ggml_runtime::cancel_requested(control_); };
    FirstFailure<MimoBackboneError> run;
    // Each way answers no hidden row when the decoder cannot take the prompt that way.
    auto hidden = run.value([&] {
                         return qwen_decoder::prefill_whole_decoder_tokens(decoder, prompt.ids, prompt.audio_rows, prompt.audio_positions, cache_, span, span,
                                                                           backbone_.rope_base, canceled);
                     },
                     failed_as(BK::Graph))
                      .value_or(std::nullopt);
    if (run && !hidden) {
        auto rows = run.value([&] { return decoding::gather_mapped_token_embeddings(backbone_.embedding, prompt.ids); }, failed_as(BK::TokenEmbeddingGather));
        auto spliced = run.value(
            [&] { return qwen_decoder::splice_prompt_audio_embeddings(prompt.ids.size(), prompt.audio_positions, decoder.geometry.d_model, std::move(*rows), prompt.audio_rows); },
            failed_as(BK::PromptEmbedding));
        run.refuse_if(spliced && spliced->token_count == 0, [] { return backbone_error(BK::NoFinalHidden, {}); });
        hidden = run.value([&] { return qwen_decoder::prefill_whole_decoder_hidden(decoder, spliced->rows, spliced->token_count, cache_, span, span, backbone_.rope_base, canceled); },
                           failed_as(BK::Graph))
                     .value_or(std::nullopt);
        if (run && !hidden) {
            hidden = run.value([&] { return qwen_decoder::prefill_whole_decoder_chunked(decoder, spliced->rows, spliced->token_count, cache_, spliced->token_count, backbone_.rope_base, canceled); },
                               failed_as(BK::Graph));
        }
    }
    if (!run) return std::move(run).failure();
    prompt_length_ = prompt.ids.size();
    auto logits = run.value([&] { return qwen_decoder::qwen_decoder_logits(decoder, *hidden); }, failed_as(BK::LogitsHead));
    return std::move(run).result([&] { return std::move(*logits); });
}

// On the decoder's reusable one-sequence graph in resident mode, else over the host history.
std::expected<std::vector<float>, MimoBackboneError> MimoDecodeState::step(std::uint32_t token, std::uint64_t position) {
    auto& decoder = backbone_.decoder;
    FirstFailure<MimoBackboneError> run;
    run.refuse_if(cache_.size() != decoder.layers.size(), [] { return backbone_error(BK::Graph, "whole-decoder layer/cache count mismatch"); });
    const std::uint64_t span = run ? cache_.front().max_positions : 0;
    auto row = run.value([&] { return decoding::gather_mapped_token_embeddings(backbone_.embedding, std::span(&token, 1)); }, failed_as(BK::TokenEmbeddingGather));
    auto out = run.value([&] { return qwen_decoder::decode_step_whole_decoder_serial(decoder, *row, position, cache_, span, span, backbone_.rope_base); },
                         failed_as(BK::Graph));
    // A resident step keeps its key and value rows in the graph's planes.
    if (out && !out->layer_kv.empty()) run.then([&] { return qwen_decoder::append_step_kv(cache_, *out, position, 1); }, failed_as(BK::KvCacheWrite));
    if (run && out->logits) return std::move(*out->logits);
    auto logits = run.value([&] { return qwen_decoder::qwen_decoder_logits(decoder, out->hidden); }, failed_as(BK::LogitsHead));
    return std::move(run).result([&] { return std::move(*logits); });
}

decoding::Seq2SeqStepResult MimoDecodeState::run_decoder_step(const decoding::Seq2SeqStepInput& input) {
    std::expected<std::vector<float>, MimoBackboneError> logits;
    if (pending_) {
        logits = prefill();
    } else if (input.generated_tokens.empty()) {
        return std::unexpected(decoding::Seq2SeqGreedyDecodeError::decoder_step_failed("mimo-asr generated token history is unexpectedly empty"));
    } else {
        const std::uint64_t p = prompt_length_ + input.generated_tokens.size();
        logits = step(input.generated_tokens.back(), p - 1);
    }
    if (!logits) {
        if (canceled_) {
            decoding::Seq2SeqGreedyDecodeError error{decoding::Seq2SeqGreedyDecodeError::Kind::CanceledByTranscriptionControl};
            error.step = input.step_index;
            return std::unexpected(std::move(error));
        }
        return std::unexpected(decoding::Seq2SeqGreedyDecodeError::decoder_step_failed(logits.error().to_string()));
    }
    return decoding::Seq2SeqStepLogits{std::move(*logits), std::nullopt};
}

}  // namespace vestral::models::mimo_asr
