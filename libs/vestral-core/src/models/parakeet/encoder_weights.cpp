#include "models/parakeet/encoder_weights.h"

#include <fmt/format.h>

#include <utility>

namespace vestral::models::parakeet {

using fastconformer::FastConformerEncoderWeights;
using fastconformer::FastConformerWeightError;
using fastconformer::ParakeetVariant;
using K = FastConformerWeightError::Kind;

namespace {

struct HeadCheck {
    const char* weight;
    const char* bias;
};

std::expected<FastConformerEncoderWeights, FastConformerWeightError> read_with_head(const fastconformer::FastConformerReadRequest& request,
                                                                                    const HeadCheck& head) {
    auto out = fastconformer::read_fastconformer_stack(request);
    if (!out) return out;
    auto weight = fastconformer::read_contract_weight(request, head.weight);
    if (!weight) return std::unexpected(weight.error());
    auto bias = fastconformer::read_contract_weight(request, head.bias);
    if (!bias) return std::unexpected(bias.error());
    out->head_weight = std::move(*weight);
    out->head_bias = std::move(*bias);
    return out;
}

FastConformerWeightError count_error(ParakeetVariant v, const fastconformer::HostWeight& w, std::uint64_t expected) {
    return {v, K::ElementCount, w.name, {}, w.values.size(), expected};
}

}  // namespace

std::expected<FastConformerEncoderWeights, FastConformerWeightError> read_parakeet_ctc_encoder_weights(const ggml_runtime::GgufTensorReader& reader,
                                                                                                   const ParakeetCtcRuntimeConfig& c) {
    const auto names = fastconformer::contract_name_set(parakeet_ctc_tensor_obligations(c));
    const fastconformer::FastConformerReadRequest request{ParakeetVariant::Ctc, reader, names, c.n_layers, c.hidden_size, c.ffn_dim, true};
    auto out = read_with_head(request, {"ctc.head.weight", "ctc.head.bias"});
    if (!out) return out;
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(c.hidden_size, c.vocab_size, &expected)) {
        return std::unexpected(FastConformerWeightError{ParakeetVariant::Ctc, K::ExpectationOverflow, {}, "vocab_size * hidden_size overflows"});
    }
    if (out->head_weight.values.size() != expected) return std::unexpected(count_error(ParakeetVariant::Ctc, out->head_weight, expected));
    std::vector<float>().swap(out->head_weight.values);
    return out;
}

std::expected<FastConformerEncoderWeights, FastConformerWeightError> read_parakeet_tdt_encoder_weights(const ggml_runtime::GgufTensorReader& reader,
                                                                                                   const ParakeetTdtRuntimeConfig& c) {
    const auto names = fastconformer::contract_name_set(parakeet_tdt_tensor_obligations(c));
    const fastconformer::FastConformerReadRequest request{ParakeetVariant::Tdt, reader, names, c.n_layers, c.hidden_size, c.ffn_dim, false};
    auto out = read_with_head(request, {"enc.proj.weight", "enc.proj.bias"});
    if (!out) return out;
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(c.joint_hidden, c.hidden_size, &expected)) {
        return std::unexpected(FastConformerWeightError{ParakeetVariant::Tdt, K::ExpectationOverflow, {},
                                                        fmt::format("{}: {}", "enc.proj.weight", "joint_hidden * hidden_size overflows")});
    }
    if (out->head_weight.values.size() != expected) return std::unexpected(count_error(ParakeetVariant::Tdt, out->head_weight, expected));
    if (out->head_bias.values.size() != c.joint_hidden) {
        return std::unexpected(count_error(ParakeetVariant::Tdt, out->head_bias, c.joint_hidden));
    }
    std::vector<float>().swap(out->head_weight.values);
    return out;
}

}  // namespace vestral::models::parakeet
