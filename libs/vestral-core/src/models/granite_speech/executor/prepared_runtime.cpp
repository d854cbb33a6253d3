#include "models/granite_speech/executor/prepared_runtime.h"

#include <fmt/format.h>

#include "models/granite_speech/decoder/session_runner.h"
#include "models/granite_speech/executor/request.h"
#include "models/granite_speech/import/pack_metadata.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::granite_speech {

namespace {

constexpr std::string_view kGraniteEmbeddingName = "language_model.model.embed_tokens.weight";

struct GranitePackRecords {
    ggml_runtime::GgufMetadata metadata;
    GraniteSpeechEncoderMetadata encoder;
    GraniteSpeechProjectorMetadata projector;
    GraniteSpeechDecoderMetadata decoder;
};

std::expected<GranitePackRecords, std::string> read_granite_records(const ggml_runtime::RuntimeSource& source) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return std::unexpected(granite_stage_failure("metadata contract", metadata.error().message));
    auto metadata_failed = [](const GraniteSpeechPackError& e) { return std::unexpected(granite_stage_failure("metadata contract", fmt_granite_pack_error(e))); };
    auto encoder = read_granite_encoder_metadata(*metadata);
    if (!encoder) return metadata_failed(encoder.error());
    auto projector = read_granite_speech_metadata(*metadata);
    if (!projector) return metadata_failed(projector.error());
    auto decoder = read_granite_decoder_metadata(*metadata);
    if (!decoder) return metadata_failed(decoder.error());
    return GranitePackRecords{std::move(*metadata), *encoder, *projector, *decoder};
}

GraniteDecoderConfig granite_decoder_config(const GraniteSpeechDecoderMetadata& m) {
    return {m.hidden_size,  m.num_hidden_layers, m.num_attention_heads,  m.num_key_value_heads,  m.head_dim,
            m.intermediate_size, m.vocab_size, m.rms_norm_eps, m.rope_theta, m.attention_multiplier,
            m.embedding_multiplier, m.residual_multiplier, m.logits_scaling};
}

}  // namespace

std::expected<GraniteSpeechPreparedRuntime, std::string> build_granite_speech_runtime(const ggml_runtime::RuntimeSource& source, bool accelerated) {
    const auto placement = accelerated ? ggml_runtime::GraphBackendKind::Gpu : ggml_runtime::GraphBackendKind::Cpu;
    auto records = read_granite_records(source);
    if (!records) return std::unexpected(std::move(records.error()));
    auto tokenizer = load_granite_tokenizer(records->metadata);
    if (!tokenizer) return std::unexpected(granite_stage_failure("tokenizer", tokenizer.error().to_string()));
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    if (!reader) {
        return std::unexpected(granite_stage_failure("decode", fmt::format("could not create GGUF tensor reader from '{}': {}", source.path_text(), reader.error().to_string())));
    }
    auto embedding = decoding::map_token_embedding(*reader, kGraniteEmbeddingName, records->decoder.hidden_size, records->decoder.vocab_size);
    if (!embedding) return std::unexpected(granite_stage_failure("decode", embedding.error().to_string()));
    auto audio = build_granite_speech_audio_encoder(source, records->encoder, records->projector, placement);
    if (!audio) return std::unexpected(granite_audio_failure(audio.error()));
    // On a device the decoder keeps its cache resident and looks its tokens up there; the logits still
    // come back to the greedy driver.
    std::optional<GraniteEmbeddingDescriptor> device_embedding;
    if (accelerated) device_embedding = GraniteEmbeddingDescriptor{std::string(kGraniteEmbeddingName), records->decoder.hidden_size, records->decoder.vocab_size};
    auto session = init_granite_session_runner(granite_decoder_config(records->decoder), source, device_embedding, placement, false, accelerated);
    if (!session) return std::unexpected(granite_stage_failure("decode", session.error().to_string()));
    return GraniteSpeechPreparedRuntime{records->decoder, std::move(*tokenizer), std::move(*embedding), std::move(*audio), std::move(*session)};
}

std::expected<std::uint64_t, std::string> quote_granite_speech_runtime(const ggml_runtime::RuntimeSource& source) {
    auto records = read_granite_records(source);
    if (!records) return std::unexpected(std::move(records.error()));
    auto tokenizer = quote_granite_tokenizer(records->metadata);
    if (!tokenizer) return std::unexpected(granite_stage_failure("tokenizer", tokenizer.error().to_string()));
    auto encoder = quote_granite_encoder_handles(records->encoder);
    if (!encoder) return std::unexpected(fmt::format("granite-speech prepared-runtime-quote runtime ownership failed: {}", encoder.error()));
    auto projector = quote_granite_projector_query(records->projector);
    if (!projector) return std::unexpected(fmt::format("granite-speech prepared-runtime-quote runtime ownership failed: {}", projector.error()));
    std::uint64_t total = *tokenizer;
    for (std::uint64_t part : {encoder->retained_handle_bytes, projector->second}) {
        if (__builtin_add_overflow(total, part, &total)) return std::unexpected(std::string("granite-speech prepared-runtime runtime ownership failed: granite prepared retained quote overflowed"));
    }
    return total;
}

}  // namespace vestral::models::granite_speech
