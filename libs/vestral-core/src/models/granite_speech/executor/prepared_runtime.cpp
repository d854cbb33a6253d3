#include "models/granite_speech/executor/prepared_runtime.h"

#include <fmt/format.h>

#include "common/first_failure.h"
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

// Describes a failure of the runtime's ownership quote.
std::string ownership_failure(const std::string& text) { return fmt::format("granite-speech prepared-runtime-quote runtime ownership failed: {}", text); }

std::expected<GranitePackRecords, std::string> read_granite_records(const ggml_runtime::RuntimeSource& source) {
    const auto contract = [](const GraniteSpeechPackError& e) { return granite_stage_failure("metadata contract", fmt_granite_pack_error(e)); };
    FirstFailure<std::string> read;
    auto metadata = read.value([&] { return ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits); },
                               [](const auto& e) { return granite_stage_failure("metadata contract", e.message); });
    auto encoder = read.value([&] { return read_granite_encoder_metadata(*metadata); }, contract);
    auto projector = read.value([&] { return read_granite_speech_metadata(*metadata); }, contract);
    auto decoder = read.value([&] { return read_granite_decoder_metadata(*metadata); }, contract);
    return std::move(read).result([&] { return GranitePackRecords{std::move(*metadata), *encoder, *projector, *decoder}; });
}

}  // namespace

std::expected<GraniteSpeechPreparedRuntime, std::string> build_granite_speech_runtime(const ggml_runtime::RuntimeSource& source, bool accelerated) {
    const auto placement = accelerated ? ggml_runtime::GraphBackendKind::Gpu : ggml_runtime::GraphBackendKind::Cpu;
    FirstFailure<std::string> built;
    auto records = built.value([&] { return read_granite_records(source); });
    auto tokenizer = built.value([&] { return load_granite_tokenizer(records->metadata); }, at_stage("tokenizer"));
    auto reader = built.value([&] { return ggml_runtime::open_gguf_tensor_reader(source); },
                              [&](const auto& e) { return granite_stage_failure("decode", e.to_string()); });
    auto embedding = built.value(
        [&] { return decoding::map_token_embedding(*reader, kGraniteEmbeddingName, records->decoder.hidden_size, records->decoder.vocab_size); },
        at_stage("decode"));
    auto audio = built.value([&] { return build_granite_speech_audio_encoder(source, records->encoder, records->projector, placement); }, granite_audio_failure);
    // On a device the decoder keeps its cache resident and looks its tokens up there; the logits still
    // come back to the greedy driver.
    std::optional<GraniteEmbeddingDescriptor> device_embedding;
    if (accelerated && records) device_embedding = GraniteEmbeddingDescriptor{std::string(kGraniteEmbeddingName), records->decoder.hidden_size, records->decoder.vocab_size};
    auto session = built.value(
        [&] { return init_granite_session_runner(records->decoder, source, device_embedding, placement, false, accelerated); },
        at_stage("decode"));
    return std::move(built).result([&] {
        return GraniteSpeechPreparedRuntime{records->decoder, std::move(*tokenizer), std::move(*embedding), std::move(*audio), std::move(*session)};
    });
}

std::expected<std::uint64_t, std::string> quote_granite_speech_runtime(const ggml_runtime::RuntimeSource& source) {
    FirstFailure<std::string> quote;
    auto records = quote.value([&] { return read_granite_records(source); });
    std::uint64_t total = quote.then([&] { return quote_granite_tokenizer(records->metadata); }, at_stage("tokenizer"));
    const std::uint64_t encoder = quote.then([&] { return quote_granite_encoder_handles(records->encoder); }, ownership_failure).retained_handle_bytes;
    const std::uint64_t projector = quote.then([&] { return quote_granite_projector_query(records->projector); }, ownership_failure).second;
    const std::uint64_t handles = quote.then([&] { return quote_granite_decoder_handles(records->decoder.num_hidden_layers); }, ownership_failure);
    for (std::uint64_t part : {encoder, projector, handles}) {
        quote.require(!__builtin_add_overflow(total, part, &total),
                      "granite-speech prepared-runtime runtime ownership failed: granite prepared retained quote overflowed");
    }
    return std::move(quote).result(total);
}

}  // namespace vestral::models::granite_speech
