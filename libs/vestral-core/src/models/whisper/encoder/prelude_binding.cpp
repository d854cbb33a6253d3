#include "models/whisper/encoder/prelude_binding.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <optional>

#include "common/checked_math.h"

namespace vestral::models::whisper {

namespace {

using Kind = WhisperPreludeBindingError::Kind;

constexpr const char* kPositionalLabel = "encoder.positional_embedding";
constexpr const char* kPositionalSliceLabel = "encoder.positional_embedding.slice";
constexpr const char* kOverflow = "shape element count overflow";

std::unexpected<WhisperPreludeBindingError> input_invalid(std::string message) {
    return std::unexpected(WhisperPreludeBindingError{Kind::InputInvalid, std::move(message), {}, {}, {}});
}

std::unexpected<WhisperPreludeBindingError> shape_invalid(const MaterializedWhisperTensor& t, const std::string& label,
                                                          std::string message) {
    return std::unexpected(WhisperPreludeBindingError{Kind::TensorShapeInvalid, std::move(message), t.name, t.dims, label});
}

}  // namespace

std::string WhisperPreludeBindingError::to_string() const {
    if (kind == Kind::TensorShapeInvalid) return fmt::format("{} dims [{}]: {}", label, fmt::join(dims, ", "), message);
    return message;
}

WhisperExecutorError WhisperPreludeBindingError::to_executor_error() const {
    using EK = WhisperExecutorError::Kind;
    switch (kind) {
        case Kind::InputInvalid: return WhisperExecutorError::of(EK::PreludeExecution, message);
        case Kind::TensorShapeInvalid: return WhisperExecutorError::of(EK::TensorBindingValidation, tensor, to_string());
        case Kind::PositionalCapacity: return WhisperExecutorError::of(EK::PreludePrimitiveUnsupported, label, message);
    }
    return WhisperExecutorError::of(EK::PreludeExecution, message);
}

std::expected<std::uint64_t, std::string> conv1d_output_frames(std::uint64_t input_frames, std::uint64_t kernel,
                                                               std::uint64_t stride, std::uint64_t padding,
                                                               std::uint64_t dilation) {
    if (padding > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(std::string("padding overflow"));
    }
    std::uint64_t padded;
    if (__builtin_mul_overflow(padding, std::uint64_t{2}, &padded) || __builtin_add_overflow(input_frames, padded, &padded)) {
        return std::unexpected(std::string("padded input frame count overflow"));
    }
    std::uint64_t receptive;
    if (__builtin_mul_overflow(dilation, kernel == 0 ? 0 : kernel - 1, &receptive) ||
        __builtin_add_overflow(receptive, std::uint64_t{1}, &receptive)) {
        return std::unexpected(std::string("convolution receptive field overflow"));
    }
    if (padded < receptive) {
        return std::unexpected(
            fmt::format("convolution receptive field {} exceeds padded input frame count {}", receptive, padded));
    }
    if (stride == 0) return std::unexpected(std::string("convolution output frame overflow"));
    return (padded - receptive) / stride + 1;
}

std::expected<WhisperConvBinding, WhisperPreludeBindingError> check_whisper_conv_weights(
    const MaterializedWhisperTensor& weight, const MaterializedWhisperTensor& bias, const std::string& weight_label,
    const std::string& bias_label, std::uint64_t out_channels, std::uint64_t in_channels, std::uint64_t stride) {
    const std::vector<std::uint64_t> ggml_order{3, in_channels, out_channels}, pytorch_order{out_channels, in_channels, 3};
    if (weight.dims != ggml_order && weight.dims != pytorch_order) {
        return shape_invalid(weight, weight_label,
                             fmt::format("expected [{}] or [{}]", fmt::join(ggml_order, ","), fmt::join(pytorch_order, ",")));
    }
    const auto weight_elements = checked_element_count(weight.dims);
    if (!weight_elements) return shape_invalid(weight, weight_label, kOverflow);
    const auto bias_elements = checked_element_count(bias.dims);
    if (!bias_elements) return shape_invalid(bias, bias_label, kOverflow);
    if (*bias_elements < out_channels) {
        return shape_invalid(bias, bias_label,
                             fmt::format("bias has {} elements but requires at least {}", *bias_elements, out_channels));
    }
    WhisperConvBinding b;
    b.weight_name = weight.name;
    b.weight_dims = weight.dims;
    b.bias_name = bias.name;
    b.bias_dims = bias.dims;
    b.weight_elements = *weight_elements;
    b.bias_elements = *bias_elements;
    b.in_channels = in_channels;
    b.out_channels = out_channels;
    b.stride = stride;
    b.pytorch_order = weight.dims != ggml_order;
    return b;
}

std::expected<WhisperEncoderPreludeBinding, WhisperPreludeBindingError> bind_whisper_encoder_prelude(
    const MaterializedWhisperEncoder& encoder, std::uint64_t mel_bins, std::uint64_t mel_frames, std::uint64_t hidden,
    std::uint64_t mels_count) {
    if (mel_bins != mels_count) {
        return input_invalid(fmt::format("mel_bins={} does not match whisper.encoder.mels_count={}", mel_bins, mels_count));
    }
    if (mel_frames == 0) return input_invalid("mel_frames must be > 0");
    auto conv1 = check_whisper_conv_weights(encoder.conv1_weight, encoder.conv1_bias, "encoder.conv1.weight",
                                            "encoder.conv1.bias", hidden, mel_bins, 1);
    if (!conv1) return std::unexpected(conv1.error());
    auto conv2 = check_whisper_conv_weights(encoder.conv2_weight, encoder.conv2_bias, "encoder.conv2.weight",
                                            "encoder.conv2.bias", hidden, hidden, 2);
    if (!conv2) return std::unexpected(conv2.error());

    const MaterializedWhisperTensor& pos = encoder.positional_embedding;
    std::uint64_t sequence = 0;
    if (pos.dims.size() == 2 && pos.dims[1] == hidden) {
        sequence = pos.dims[0];
    } else if (pos.dims.size() == 2 && pos.dims[0] == hidden) {
        sequence = pos.dims[1];
    } else {
        return shape_invalid(pos, kPositionalLabel, fmt::format("expected rank-2 with one dimension equal to hidden={}", hidden));
    }
    if (sequence == 0) return shape_invalid(pos, kPositionalLabel, "positional embedding sequence dimension must be > 0");
    const auto pos_elements = checked_element_count(pos.dims);
    if (!pos_elements) return shape_invalid(pos, kPositionalLabel, kOverflow);

    auto after_conv1 = conv1d_output_frames(mel_frames, 3, 1, 1, 1);
    if (!after_conv1) return input_invalid(std::move(after_conv1.error()));
    auto projected = conv1d_output_frames(*after_conv1, 3, 2, 1, 1);
    if (!projected) return input_invalid(std::move(projected.error()));
    if (*projected > sequence) {
        return std::unexpected(WhisperPreludeBindingError{
            Kind::PositionalCapacity, fmt::format("projected frames {} exceed positional capacity {}", *projected, sequence),
            {}, {}, kPositionalSliceLabel});
    }
    return WhisperEncoderPreludeBinding{std::move(*conv1),
                                        std::move(*conv2),
                                        {pos.name, pos.dims, *pos_elements, sequence, hidden},
                                        mel_bins,
                                        mel_frames,
                                        *projected,
                                        hidden};
}

}  // namespace vestral::models::whisper
