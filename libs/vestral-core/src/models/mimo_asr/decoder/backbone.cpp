/*
 * Loads the MiMo-ASR language model and sets up its greedy decoding on top of the shared
 * qwen_decoder code. Loading takes the decoder runtime, a tensor reader and the mapped token
 * embedding in turn, and moves the results into one MimoBackbone if no step failed. The decode
 * state is then built from that backbone, a host KV cache, the prompt and a cancel token. Errors
 * and decoder texts are both rendered from the same error kinds, so they carry the same prefix.
 */
#include "models/mimo_asr/decoder/backbone.h"

#include "common/first_failure.h"
#include "models/mimo_asr/import/tensor_contract.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::mimo_asr {

namespace {

using BK = MimoBackboneError::Kind;

MimoBackboneError backbone_error(BK kind, std::string message) { return {kind, std::move(message), qwen_decoder::kMimoAsrDecoderBinding.error_prefix}; }

// A step's failure as the backbone error of `kind`.
auto backbone_failed_as(BK kind) {
    // The closure keeps only the kind, so one mapper serves every error type that failure_text can
    // render.
    return [kind](const auto& error) { return backbone_error(kind, failure_text(error)); };
}

std::string text_of(BK kind) { return backbone_error(kind, {}).to_string(); }

// A prefill the control stopped is the cancelled result.
qwen_decoder::QwenGreedyOptions greedy_options(float rope_base, ggml_runtime::JobCancelToken control) {
    qwen_decoder::QwenGreedyOptions options;
    // These texts are filled by position, so their order has to follow the fields of the struct
    // behind options.texts; the seventh is left empty.
    options.texts = {text_of(BK::TokenEmbeddingGather), text_of(BK::Graph), text_of(BK::LogitsHead), text_of(BK::KvCacheWrite), text_of(BK::NoFinalHidden),
                     "mimo-asr generated token history is unexpectedly empty", {}, text_of(BK::PromptEmbedding),
                     "mimo-asr decode cache position underflowed"};
    options.rope_base = rope_base;
    // The closure owns its token and queries it on each call, so a cancel requested after
    // construction is still seen.
    options.canceled = [control = std::move(control)] { return ggml_runtime::cancel_requested(control); };
    options.cancel_is_result = true;
    return options;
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
    auto reader = run.value([&] { return ggml_runtime::open_gguf_tensor_reader(source); }, backbone_failed_as(BK::TensorRead));
    // The lambda dereferences reader, so it depends on run skipping a step once an earlier one has
    // failed.
    auto embedding = run.value([&] { return decoding::map_token_embedding(*reader, "token_embd.weight", llm.embedding_length, llm.vocab_size); },
                               backbone_failed_as(BK::TokenEmbeddingGather));
    return std::move(run).result([&] { return MimoBackbone{std::move(*decoder), std::move(*embedding), llm.rope_freq_base}; });
}

// Layers, heads, head width and element type are read from the loaded decoder, so the cache
// matches it; the caller chooses only the number of positions.
std::expected<qwen_decoder::QwenHostKvCacheOwner, std::string> allocate_mimo_self_kv(const MimoBackbone& b, std::uint64_t logical_positions) {
    const auto& g = b.decoder.geometry;
    return qwen_decoder::allocate_qwen_host_kv_cache(kMimoSelfKvHostLabel, g.n_layers, logical_positions, g.n_kv_heads, g.head_dim,
                                                     b.decoder.host_kv_element_type, qwen_decoder::qwen_resident_mode(b.decoder));
}

MimoDecodeState::MimoDecodeState(MimoBackbone& backbone, qwen_decoder::QwenHostKvCache cache, MimoBackbonePrompt prompt, ggml_runtime::JobCancelToken control)
    : QwenGreedyStepDecoder(backbone.decoder, backbone.embedding, std::move(cache), std::move(prompt), greedy_options(backbone.rope_base, std::move(control))) {}

}  // namespace vestral::models::mimo_asr
