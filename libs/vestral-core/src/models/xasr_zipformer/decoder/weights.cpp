#include "models/xasr_zipformer/decoder/weights.h"

#include <fmt/format.h>

#include "host_memory/host_state_quote.h"

namespace vestral::models::xasr_zipformer {

XasrWeightResult<XasrDecoderWeights> load_xasr_decoder_weights(const ggml_runtime::GgufTensorReader& reader, const XasrZipformerMetadata& metadata) {
    const XasrContractMap contract = xasr_runtime_contract_map(metadata);
    const XasrWeightSource src{reader, contract};
    auto embedding = read_xasr_pinned_matrix(src, "decoder.embedding.weight");
    if (!embedding) return std::unexpected(std::move(embedding.error()));
    auto conv = read_xasr_tensor(src, "decoder.conv.weight");
    if (!conv) return std::unexpected(std::move(conv.error()));
    return XasrDecoderWeights{std::move(*embedding), std::move(*conv), kXasrDecoderConvGroups};
}

XasrWeightResult<XasrJoinerWeights> load_xasr_joiner_weights(const ggml_runtime::GgufTensorReader& reader, const XasrZipformerMetadata& metadata) {
    const XasrContractMap contract = xasr_runtime_contract_map(metadata);
    const XasrWeightSource src{reader, contract};
    XasrJoinerWeights joiner;
    for (auto [linear, name] : {std::pair{&joiner.encoder_proj, "joiner.encoder_proj"}, std::pair{&joiner.decoder_proj, "joiner.decoder_proj"},
                                std::pair{&joiner.output_linear, "joiner.output_linear"}}) {
        auto weight = read_xasr_pinned_matrix(src, fmt::format("{}.weight", name));
        if (!weight) return std::unexpected(std::move(weight.error()));
        auto bias = read_xasr_pinned_vector(src, fmt::format("{}.bias", name));
        if (!bias) return std::unexpected(std::move(bias.error()));
        *linear = {std::move(*weight), std::move(*bias)};
    }
    return joiner;
}

std::expected<std::uint64_t, std::string> quote_xasr_decoder_weights(const XasrDecoderWeights& decoder) {
    std::uint64_t sum = 0;
    if (auto ok = quote_xasr_native_payload(decoder.embedding, sum, "xasr decoder embedding"); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = quote_xasr_tensor_values(decoder.conv, sum, "xasr decoder conv"); !ok) return std::unexpected(std::move(ok.error()));
    return sum;
}

std::expected<std::uint64_t, std::string> quote_xasr_joiner_weights(const XasrJoinerWeights& joiner) {
    std::uint64_t sum = 0;
    const std::pair<const XasrLinear*, const char*> linears[] = {{&joiner.encoder_proj, "xasr joiner encoder projection"},
                                                                 {&joiner.decoder_proj, "xasr joiner decoder projection"},
                                                                 {&joiner.output_linear, "xasr joiner output projection"}};
    for (auto [linear, label] : linears) {
        if (auto ok = quote_xasr_native_payload(linear->weight, sum, label); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = host_memory::add_retained_vec_bytes(sum, linear->bias, fmt::format("{} bias", label)); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    return sum;
}

}  // namespace vestral::models::xasr_zipformer
