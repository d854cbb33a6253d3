#pragma once
// A conformer convolution module's batch norm at inference folded into the depthwise convolution
// before it, in f32 as the checkpoints' own fold computes it.
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace vestral::nn {

// γ_c / √(σ²_c + 1e-5) per channel.
inline std::vector<float> depthwise_batch_norm_scale(std::span<const float> gamma, std::span<const float> variance) {
    std::vector<float> scale(gamma.size());
    for (std::size_t c = 0; c < scale.size(); ++c) scale[c] = gamma[c] / std::sqrt(variance[c] + 1e-5f);
    return scale;
}

// Kernel element i, of channel (i / inner) mod C, times its channel's scale; bias_c becomes
// (bias_c − μ_c)·scale_c + β_c. C is the bias length; the caller has checked every length.
inline void fold_depthwise_batch_norm(std::span<float> kernel, std::span<float> bias, std::span<const float> scale, std::span<const float> beta,
                                      std::span<const float> mean, std::uint64_t inner) {
    for (std::size_t k = 0; k < kernel.size(); ++k) kernel[k] *= scale[(k / inner) % bias.size()];
    for (std::size_t c = 0; c < bias.size(); ++c) bias[c] = (bias[c] - mean[c]) * scale[c] + beta[c];
}

}  // namespace vestral::nn
