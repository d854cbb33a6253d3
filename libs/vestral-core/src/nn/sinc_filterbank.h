#pragma once
// Band-pass kernels of a parametrised sinc filterbank, built on the host from each band's learnt low
// cut-off and width: half the filters are even (cosine-modulated) and half odd (sine-modulated), each
// Hamming-windowed and scaled by its band's width.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vestral::nn {

struct SincFilterbankSpec {
    std::uint64_t kernel_size;  // odd
    double sample_rate;
    double min_low_hz;
    double min_band_hz;
};

// From F learnt low cut-offs and F band widths (Hz, their absolute values taken), 2F kernels of
// `kernel_size` taps each, outermost first: the F even kernels, then the F odd ones. In f64, kept as f32.
std::expected<std::vector<float>, std::string> sinc_band_pass_kernels(std::span<const float> low_hz, std::span<const float> band_hz,
                                                                      const SincFilterbankSpec& spec);

}  // namespace vestral::nn
