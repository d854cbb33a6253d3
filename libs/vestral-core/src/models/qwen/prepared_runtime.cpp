#include "models/qwen/prepared_runtime.h"

#include <fmt/format.h>

#include <utility>

#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::qwen {

const qwen_decoder::QwenDecoderFamilyBinding kQwen3AsrDecoderBinding{
    qwen_decoder::QwenDecoderFamily::Qwen3, qwen_decoder::gguf_block_layer_names_qk_norm,
    {"output_norm.weight", "token_embd.weight", "output.weight"}, "qwen3-asr decoder geometry rejected by shared Qwen contract: ",
    "qwen3-asr llm decoder"};

namespace {

std::unexpected<std::string> build_failed(std::string message) {
    return std::unexpected(fmt::format("builtin qwen prepared runtime build failed: {}", message));
}

}  // namespace

std::expected<Qwen3AsrHostRuntime, std::string> build_qwen3_asr_host_runtime(const ggml_runtime::RuntimeSource& source) {
    auto contract_failed = [](std::string message) { return build_failed(fmt::format("qwen3-asr runtime contract check failed: {}", message)); };
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return build_failed(metadata.error().message);
    auto config = qwen3_asr_metadata_contract(*metadata);
    if (!config) return contract_failed(config.error().to_string());
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    if (!reader) return build_failed(reader.error().to_string());
    auto contract = qwen3_asr_tensor_contract(*reader->index, *config);
    if (!contract) return contract_failed(contract.error().to_string());

    std::optional<Qwen3AsrTokenizer> tokenizer;
    if (auto loaded = load_qwen3_asr_tokenizer(*metadata)) tokenizer = std::move(*loaded);

    auto frontend = load_qwen_mel_tensors(*reader, {config->n_mels, config->n_fft, config->win_length, config->hop_length, config->sample_rate});
    if (!frontend) return build_failed(frontend.error().to_string());
    const QwenAudioEncoderConfig encoder_config{config->n_mels, config->audio_n_layers, config->audio_d_model, config->audio_n_heads,
                                                config->llm_d_model};
    auto weights = load_qwen_audio_encoder_weights(*reader, encoder_config);
    if (!weights) return build_failed(weights.error().to_string());
    auto embedding = decoding::map_token_embedding(*reader, "token_embd.weight", config->llm_d_model, config->llm_vocab_size);
    if (!embedding) return build_failed(embedding.error().to_string());
    return Qwen3AsrHostRuntime{*config,          std::move(tokenizer),  std::move(*frontend), encoder_config, std::move(*weights),
                               std::move(*embedding), contract->geometry};
}

std::expected<qwen_decoder::QwenDecoderRuntime, qwen_decoder::QwenFamilyDecoderError> build_qwen3_asr_decoder(
    const ggml_runtime::RuntimeSource& source, const Qwen3AsrHostRuntime& host, ggml_runtime::GraphBackendKind placement,
    std::uint64_t cpu_threads, bool graph_logits, std::span<const qwen_decoder::QwenLoraTarget> lora) {
    qwen_decoder::QwenDecoderRuntimeOptions options;
    options.cpu_threads = cpu_threads;
    options.backend = placement;
    options.graph_logits = options.graph_logits || graph_logits;
    options.lora_targets = lora;
    // The decoder multiplies the pack's own tensors instead of arena copies of them.
    options.bind_native = &source;
    return qwen_decoder::load_qwen_llm_decoder_runtime(source, host.decoder_geometry, kQwen3AsrDecoderBinding, options);
}

std::uint64_t qwen3_asr_host_runtime_bytes(const Qwen3AsrHostRuntime& host) {
    std::uint64_t bytes = quote_qwen_audio_encoder(host.encoder_weights).value_or(0);
    bytes += host.frontend.window.size() * 4 + host.frontend.mel_filters.size() * 4;
    return bytes;
}

}  // namespace vestral::models::qwen
