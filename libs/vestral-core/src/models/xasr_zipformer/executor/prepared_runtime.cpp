#include "models/xasr_zipformer/executor/prepared_runtime.h"

#include <fmt/format.h>

#include <vector>

#include "packs/gguf_c_parser_sandbox.h"

namespace vestral::models::xasr_zipformer {

namespace {

std::expected<ggml_runtime::GgufTensorReader, std::string> tensor_reader(const XasrOpenedPack& opened, const ggml_runtime::RuntimeSource& source) {
    auto reader = ggml_runtime::new_gguf_tensor_reader(source, opened.metadata, std::const_pointer_cast<ggml_runtime::GgufTensorIndex>(opened.index));
    if (!reader) return std::unexpected(fmt::format("xasr-zipformer runtime tensor reader build failed: {}", reader.error().message));
    return std::move(*reader);
}

}  // namespace

std::expected<XasrOpenedPack, std::string> quote_xasr_pack(const ggml_runtime::RuntimeSource& source, ggml_runtime::GraphBackendKind lane) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return std::unexpected(metadata.error().message);
    auto index = ggml_runtime::parse_gguf_tensor_index(source, ggml_runtime::kRuntimePackParseLimits);
    if (!index) return std::unexpected(index.error().message);
    if (auto refused = validate_xasr_runtime_pack(*metadata, *index)) return std::unexpected(std::move(*refused));
    XasrOpenedPack opened{std::move(*metadata), std::make_shared<ggml_runtime::GgufTensorIndex>(std::move(*index)), {}, 0};
    auto geometry = read_xasr_metadata(opened.metadata);
    if (!geometry) return std::unexpected(geometry.error().to_string());
    opened.geometry = std::move(*geometry);
    // The host records are quoted as loaded: the readers size them from the pack alone.
    auto reader = tensor_reader(opened, source);
    if (!reader) return std::unexpected(std::move(reader.error()));
    auto encoder = load_xasr_encoder_weights(*reader, opened.geometry);
    if (!encoder) return std::unexpected(fmt_xasr_weight_error(encoder.error()));
    auto tokens = load_xasr_token_table(opened.metadata, opened.geometry.blank_id);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    std::vector<std::expected<std::uint64_t, std::string>> quotes{quote_xasr_metadata(opened.geometry), quote_xasr_encoder_weights(*encoder),
                                                                  quote_xasr_token_table(*tokens)};
    // The host decoder and joiner are the CPU lane's; the device head keeps its copies on the device.
    if (lane == ggml_runtime::GraphBackendKind::Cpu) {
        auto decoder = load_xasr_decoder_weights(*reader, opened.geometry);
        if (!decoder) return std::unexpected(fmt_xasr_weight_error(decoder.error()));
        auto joiner = load_xasr_joiner_weights(*reader, opened.geometry);
        if (!joiner) return std::unexpected(fmt_xasr_weight_error(joiner.error()));
        quotes.push_back(quote_xasr_decoder_weights(*decoder));
        quotes.push_back(quote_xasr_joiner_weights(*joiner));
    }
    std::uint64_t total = 0;
    for (auto& quote : quotes) {
        if (!quote) return std::unexpected(std::move(quote.error()));
        if (__builtin_add_overflow(total, *quote, &total)) return std::unexpected(std::string("xasr runtime retained system-memory byte sum overflowed"));
    }
    opened.retained_bytes = total;
    return opened;
}

std::expected<XasrZipformerPreparedRuntime, std::string> build_xasr_prepared_runtime(const XasrOpenedPack& opened, const ggml_runtime::RuntimeSource& source,
                                                                                     ggml_runtime::GraphBackendKind placement) {
    auto reader = tensor_reader(opened, source);
    if (!reader) return std::unexpected(std::move(reader.error()));
    auto tokens = load_xasr_token_table(opened.metadata, opened.geometry.blank_id);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    auto encoder = build_xasr_encoder_runtime(source, *reader, opened.geometry, placement);
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    XasrZipformerPreparedRuntime runtime{opened.geometry, std::nullopt, std::move(*tokens), std::move(*encoder), nullptr};
    if (placement != ggml_runtime::GraphBackendKind::Cpu) {
        auto head = build_xasr_device_head(*reader, opened.geometry, placement, opened.speculative_blank_batch);
        if (!head) return std::unexpected(std::move(head.error()));
        runtime.head = std::make_unique<XasrDeviceHead>(std::move(*head));
        return runtime;
    }
    auto decoder = load_xasr_decoder_weights(*reader, opened.geometry);
    if (!decoder) return std::unexpected(fmt_xasr_weight_error(decoder.error()));
    auto joiner = load_xasr_joiner_weights(*reader, opened.geometry);
    if (!joiner) return std::unexpected(fmt_xasr_weight_error(joiner.error()));
    runtime.decoding = XasrHostDecoding{std::move(*decoder), std::move(*joiner), opened.geometry.decoder_context_size, opened.geometry.blank_id};
    return runtime;
}

}  // namespace vestral::models::xasr_zipformer
