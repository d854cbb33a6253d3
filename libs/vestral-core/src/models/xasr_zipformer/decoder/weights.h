#pragma once
// The stateless decoder's and the joiner's weights, f32 on the host, and their quotes.
#include <cstdint>
#include <expected>
#include <string>

#include "models/xasr_zipformer/runtime/weight_readers.h"

namespace vestral::models::xasr_zipformer {

struct XasrDecoderWeights {
    XasrWeightMatrix embedding;  // row t: token t's embedding
    XasrHostTensor conv;         // [context, width / groups, width], no bias
    std::uint64_t conv_groups = kXasrDecoderConvGroups;
};

struct XasrJoinerWeights {
    XasrLinear encoder_proj, decoder_proj, output_linear;
};

XasrWeightResult<XasrDecoderWeights> load_xasr_decoder_weights(const ggml_runtime::GgufTensorReader& reader, const XasrZipformerMetadata& metadata);
XasrWeightResult<XasrJoinerWeights> load_xasr_joiner_weights(const ggml_runtime::GgufTensorReader& reader, const XasrZipformerMetadata& metadata);
std::expected<std::uint64_t, std::string> quote_xasr_decoder_weights(const XasrDecoderWeights& decoder);
std::expected<std::uint64_t, std::string> quote_xasr_joiner_weights(const XasrJoinerWeights& joiner);

}  // namespace vestral::models::xasr_zipformer
