/*
 * Checks the shapes of the encoder prelude's tensors and works out how many frames leave its two
 * convolutions. The checks run through a FirstFailure chain in the order in which they are
 * written, so a bad mel input is reported before a bad convolution, and that before a bad
 * positional table. The frame count of the first convolution feeds the second, and the result must
 * fit the positional table. Errors keep the tensor and label until to_executor_error maps them to
 * the executor's kinds.
 */
#include "models/whisper/encoder/prelude_binding.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <optional>

#include "common/checked_math.h"
#include "common/first_failure.h"

namespace vestral::models::whisper {

namespace {

using Kind = WhisperPreludeBindingError::Kind;

constexpr const char* kPositionalLabel = "encoder.positional_embedding";
constexpr const char* kPositionalSliceLabel = "encoder.positional_embedding.slice";
constexpr const char* kOverflow = "shape element count overflow";

WhisperPreludeBindingError input_invalid(std::string message) { return {Kind::InputInvalid, std::move(message), {}, {}, {}}; }

// Two names go into the error: to_string prints the fixed label, while to_executor_error also
// passes on the tensor's own name.
WhisperPreludeBindingError shape_invalid(const MaterializedWhisperTensor& t, const std::string& label, std::string message) {
    return {Kind::TensorShapeInvalid, std::move(message), t.name, t.dims, label};
}

std::expected<WhisperConvBinding, WhisperPreludeBindingError> check_whisper_conv_weights(
    const MaterializedWhisperTensor& weight, const MaterializedWhisperTensor& bias, const std::string& weight_label,
    const std::string& bias_label, std::uint64_t out_channels, std::uint64_t in_channels, std::uint64_t stride) {
    // With 80 input and 512 output channels the accepted shapes are [3,80,512] and [512,80,3]; any
    // other dims are refused.
    const std::vector<std::uint64_t> ggml_order{3, in_channels, out_channels}, pytorch_order{out_channels, in_channels, 3};
    const auto weight_elements = checked_element_count(weight.dims);
    const auto bias_elements = checked_element_count(bias.dims);
    FirstFailure<WhisperPreludeBindingError> checked;
    // The conditions are plain arguments and are evaluated even after an earlier refusal, so the
    // bias comparison must test its optional before reading it.
    checked
        .refuse_if(weight.dims != ggml_order && weight.dims != pytorch_order,
                   [&] {
                       return shape_invalid(weight, weight_label, fmt::format("expected [{}] or [{}]", fmt::join(ggml_order, ","), fmt::join(pytorch_order, ",")));
                   })
        .refuse_if(!weight_elements, [&] { return shape_invalid(weight, weight_label, kOverflow); })
        .refuse_if(!bias_elements, [&] { return shape_invalid(bias, bias_label, kOverflow); })
        .refuse_if(bias_elements && *bias_elements < out_channels, [&] {
            // Only the element count of the bias matters, not its rank: for 512 channels both
            // [512] and [1,512] pass, and so does a longer bias.
            return shape_invalid(bias, bias_label, fmt::format("bias has {} elements but requires at least {}", *bias_elements, out_channels));
        });
    return std::move(checked).result([&] {
        WhisperConvBinding b;
        b.weight_name = weight.name;
        b.bias_name = bias.name;
        b.weight_elements = *weight_elements;
        b.bias_elements = *bias_elements;
        b.in_channels = in_channels;
        b.out_channels = out_channels;
        b.stride = stride;
        // When out_channels is 3 both orders give the same dims, and the kernel then counts as
        // ggml order.
        b.pytorch_order = weight.dims != ggml_order;
        return b;
    });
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
    // Reached only if kind holds a value outside the enum.
    return WhisperExecutorError::of(EK::PreludeExecution, message);
}

std::expected<std::uint64_t, std::string> conv1d_output_frames(std::uint64_t input_frames, std::uint64_t kernel,
                                                               std::uint64_t stride, std::uint64_t padding,
                                                               std::uint64_t dilation) {
    std::uint64_t padded = 0, receptive = 0;
    const bool padded_overflows = __builtin_mul_overflow(padding, std::uint64_t{2}, &padded) || __builtin_add_overflow(input_frames, padded, &padded);
    // A kernel of 0 is treated as 1, giving a receptive field of 1, because kernel - 1 would wrap
    // around for an unsigned zero.
    const bool receptive_overflows = __builtin_mul_overflow(dilation, kernel == 0 ? 0 : kernel - 1, &receptive) ||
                                     __builtin_add_overflow(receptive, std::uint64_t{1}, &receptive);
    FirstFailure<std::string> failed;
    // The overflow refusals come before the comparison of padded and receptive, since a wrapped
    // value would make it meaningless. A padding above the int64 maximum would also overflow when
    // doubled, so testing it first decides which text the caller gets.
    failed.refuse_if(padding > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), [] { return std::string("padding overflow"); })
        .refuse_if(padded_overflows, [] { return std::string("padded input frame count overflow"); })
        .refuse_if(receptive_overflows, [] { return std::string("convolution receptive field overflow"); })
        .refuse_if(padded < receptive, [&] { return fmt::format("convolution receptive field {} exceeds padded input frame count {}", receptive, padded); })
        .refuse_if(stride == 0, [] { return std::string("convolution output frame overflow"); });
    // For 3000 frames, kernel 3, stride 2, padding 1 and dilation 1, padded is 3002 and receptive
    // is 3, so the result is 2999 / 2 + 1 = 1500. The subtraction and the division rely on the
    // last two refusals above.
    return std::move(failed).result([&] { return (padded - receptive) / stride + 1; });
}

std::expected<WhisperEncoderPreludeBinding, WhisperPreludeBindingError> bind_whisper_encoder_prelude(
    const MaterializedWhisperEncoder& encoder, std::uint64_t mel_bins, std::uint64_t mel_frames, std::uint64_t hidden,
    std::uint64_t mels_count) {
    const MaterializedWhisperTensor& pos = encoder.positional_embedding;
    // The positions are the dimension of the rank-2 table that is not the hidden width.
    const bool pos_holds_hidden = pos.dims.size() == 2 && (pos.dims[0] == hidden || pos.dims[1] == hidden);
    // With hidden 512, both [1500,512] and [512,1500] give 1500. The 0 for a table without the
    // hidden width is a placeholder, since that case is refused before the check for an empty
    // sequence.
    const std::uint64_t sequence = !pos_holds_hidden ? 0 : pos.dims[1] == hidden ? pos.dims[0] : pos.dims[1];
    const auto pos_elements = checked_element_count(pos.dims);
    FirstFailure<WhisperPreludeBindingError> bound;
    bound.refuse_if(mel_bins != mels_count,
                    [&] { return input_invalid(fmt::format("mel_bins={} does not match whisper.encoder.mels_count={}", mel_bins, mels_count)); })
        .refuse_if(mel_frames == 0, [] { return input_invalid("mel_frames must be > 0"); });
    auto conv1 = bound.then([&] {
        return check_whisper_conv_weights(encoder.conv1_weight, encoder.conv1_bias, "encoder.conv1.weight", "encoder.conv1.bias", hidden, mel_bins, 1);
    });
    auto conv2 = bound.then([&] {
        return check_whisper_conv_weights(encoder.conv2_weight, encoder.conv2_bias, "encoder.conv2.weight", "encoder.conv2.bias", hidden, hidden, 2);
    });
    bound.refuse_if(!pos_holds_hidden,
                    [&] { return shape_invalid(pos, kPositionalLabel, fmt::format("expected rank-2 with one dimension equal to hidden={}", hidden)); })
        .refuse_if(sequence == 0, [&] { return shape_invalid(pos, kPositionalLabel, "positional embedding sequence dimension must be > 0"); })
        .refuse_if(!pos_elements, [&] { return shape_invalid(pos, kPositionalLabel, kOverflow); });
    // Kernel 3, padding 1 and dilation 1 repeat the defaults of WhisperConvBinding, and strides 1
    // and 2 repeat those bound above. Changing one place without the other would make the frame
    // count disagree with the bound convolutions.
    const auto after_conv1 = bound.then([&] { return conv1d_output_frames(mel_frames, 3, 1, 1, 1); }, input_invalid);
    const auto projected = bound.then([&] { return conv1d_output_frames(after_conv1, 3, 2, 1, 1); }, input_invalid);
    // A table longer than needed is fine. With 1500 positions, 3000 mel frames project to 1500 and
    // pass, while 3001 project to 1501 and are refused.
    bound.refuse_if(projected > sequence, [&] {
        return WhisperPreludeBindingError{Kind::PositionalCapacity, fmt::format("projected frames {} exceed positional capacity {}", projected, sequence),
                                          {}, {}, kPositionalSliceLabel};
    });
    return std::move(bound).result([&] {
        return WhisperEncoderPreludeBinding{std::move(conv1), std::move(conv2), {pos.name, sequence}, mel_bins,
                                            mel_frames, projected, hidden};
    });
}

}  // namespace vestral::models::whisper
