/*
 * Turns a batch norm's statistics into a scale and a shift per channel, then multiplies them into
 * the kernel and bias of the convolution before it. The 2-D entry compares the lengths first; the
 * two functions it calls index their spans without a test, so a direct caller must match the
 * lengths itself.
 */
#include "nn/batch_norm.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace vestral::nn {

BatchNormAffine batch_norm_affine(std::span<const float> gamma, std::span<const float> beta, std::span<const float> mean,
                                  std::span<const float> variance, double epsilon) {
    BatchNormAffine a{std::vector<double>(gamma.size()), std::vector<double>(gamma.size())};
    for (std::size_t i = 0; i < gamma.size(); ++i) {
        // With gamma 2, variance 0.25, epsilon 0, beta 1 and mean 0.5 the scale is 4 and the shift
        // 1 - 0.5 * 4 = -1.
        a.scale[i] = double(gamma[i]) / std::sqrt(double(variance[i]) + epsilon);
        a.shift[i] = double(beta[i]) - double(mean[i]) * a.scale[i];
    }
    return a;
}

FoldedConv fold_batch_norm(std::span<const float> kernel, std::span<const float> bias, const BatchNormAffine& norm) {
    const std::size_t out = norm.scale.size(), per = kernel.size() / out;
    FoldedConv folded{std::vector<float>(kernel.size()), std::vector<float>(out)};
    for (std::size_t o = 0; o < out; ++o) {
        for (std::size_t i = 0; i < per; ++i) folded.kernel[o * per + i] = static_cast<float>(double(kernel[o * per + i]) * norm.scale[o]);
        // (w x + bias) * scale + shift multiplies out to this: a bias of 0.5 with scale 4 and
        // shift -1 gives 1.
        folded.bias[o] = static_cast<float>(bias.empty() ? norm.shift[o] : double(bias[o]) * norm.scale[o] + norm.shift[o]);
    }
    return folded;
}

std::expected<FoldedConv, std::string> fold_batch_norm_2d(std::span<const float> kernel, std::span<const std::uint64_t> shape,
                                                          std::span<const float> gamma, std::span<const float> beta,
                                                          std::span<const float> mean, std::span<const float> variance, double epsilon) {
    if (shape.size() != 4) return std::unexpected(fmt::format("a 2-D kernel has rank 4, not {}", shape.size()));
    const std::uint64_t out = shape[0], per = shape[1] * shape[2] * shape[3];
    if (kernel.size() != out * per) return std::unexpected(fmt::format("the kernel holds {} values, its shape {}", kernel.size(), out * per));
    for (std::span<const float> v : {gamma, beta, mean, variance}) {
        if (v.size() != out) return std::unexpected(fmt::format("a batch norm of {} channels follows a convolution of {}", v.size(), out));
    }
    const BatchNormAffine norm = batch_norm_affine(gamma, beta, mean, variance, epsilon);
    for (std::uint64_t o = 0; o < out; ++o) {
        // A zero variance with a zero epsilon divides by zero, and a negative sum has no real
        // root; either would spread through the channel's whole kernel row.
        if (!std::isfinite(norm.scale[o])) return std::unexpected(fmt::format("batch norm channel {} has no finite scale", o));
    }
    return fold_batch_norm(kernel, {}, norm);
}

}  // namespace vestral::nn
