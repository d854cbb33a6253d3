#pragma once
// A batch norm at inference folded on the host into the convolution or product before it, in f64:
// per channel scale = γ/√(σ²+ε) and shift = β − μ·scale.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vestral::nn {

struct BatchNormAffine {
    std::vector<double> scale, shift;
};

BatchNormAffine batch_norm_affine(std::span<const float> gamma, std::span<const float> beta, std::span<const float> mean,
                                  std::span<const float> variance, double epsilon);

struct FoldedConv {
    std::vector<float> kernel;  // [out, …], outermost first
    std::vector<float> bias;    // [out]
};

// Each output row of `kernel` times its scale, and bias·scale + shift (the shift alone without a bias).
FoldedConv fold_batch_norm(std::span<const float> kernel, std::span<const float> bias, const BatchNormAffine& norm);

// The same for a bias-free [out, in, kh, kw] kernel, refused when the shapes disagree or a channel has
// no finite scale.
std::expected<FoldedConv, std::string> fold_batch_norm_2d(std::span<const float> kernel, std::span<const std::uint64_t> shape,
                                                          std::span<const float> gamma, std::span<const float> beta,
                                                          std::span<const float> mean, std::span<const float> variance, double epsilon);

}  // namespace vestral::nn
