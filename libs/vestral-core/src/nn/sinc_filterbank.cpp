/*
 * Computes windowed band-pass kernels on the host, one even and one odd per band. Only the left
 * half of each kernel is evaluated; the right half is mirrored and the centre tap set directly,
 * which avoids dividing by a time of zero.
 */
#include "nn/sinc_filterbank.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vestral::nn {

std::expected<std::vector<float>, std::string> sinc_band_pass_kernels(std::span<const float> low_hz, std::span<const float> band_hz,
                                                                      const SincFilterbankSpec& spec) {
    if (low_hz.size() != band_hz.size() || low_hz.empty()) {
        return std::unexpected(fmt::format("a sinc filterbank needs as many band widths as low cut-offs, got {} and {}", low_hz.size(), band_hz.size()));
    }
    // An odd length gives each kernel a single centre tap, and at least 3 taps keep the half and
    // the window's divisor k − 1 above zero.
    if (spec.kernel_size < 3 || spec.kernel_size % 2 == 0) return std::unexpected(fmt::format("sinc kernels need an odd length, got {}", spec.kernel_size));
    const std::size_t bands = low_hz.size(), k = spec.kernel_size, half = (k - 1) / 2;
    // The left half's time axis (2π·t/rate for t = −half … −1) and window (the first half of a
    // symmetric Hamming window of the kernel's length).
    std::vector<double> n(half), window(half);
    for (std::size_t m = 0; m < half; ++m) {
        // For 5 taps, half is 2 and t runs −2, −1. It never reaches 0, so the divisions by n[m]
        // below are defined.
        n[m] = 2.0 * std::numbers::pi * (static_cast<double>(m) - static_cast<double>(half)) / spec.sample_rate;
        window[m] = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(k - 1));
    }
    std::vector<float> kernels(2 * bands * k);
    for (std::size_t f = 0; f < bands; ++f) {
        // The minimum is added to the magnitude, so the sign of a learnt value does not matter:
        // with both minimums at 50 Hz, a cut-off of −30 gives low = 80, and a width of 100 gives
        // high = 230.
        const double low = spec.min_low_hz + std::abs(static_cast<double>(low_hz[f]));
        // The upper edge is held at half the sample rate; the clamp needs min_low_hz to be no
        // greater than that.
        const double high = std::clamp(low + spec.min_band_hz + std::abs(static_cast<double>(band_hz[f])), spec.min_low_hz, spec.sample_rate / 2);
        const double band = high - low;
        // A low edge at or above half the rate leaves no band: at 16000 Hz, low 8100 meets high
        // 8000 and is refused. NaN inputs end here too, before the division by band.
        if (!std::isfinite(band) || band <= 0) return std::unexpected(fmt::format("sinc band {} has no width (low {} Hz, high {} Hz)", f, low, high));
        float* even = kernels.data() + f * k;
        // All odd kernels follow all even ones: with 80 bands of 251 taps, band 0's odd kernel
        // starts at element 20080.
        float* odd = kernels.data() + (bands + f) * k;
        for (std::size_t m = 0; m < half; ++m) {
            const double cosine = (std::sin(high * n[m]) - std::sin(low * n[m])) / (n[m] / 2) * window[m] / (2 * band);
            const double sine = (std::cos(low * n[m]) - std::cos(high * n[m])) / (n[m] / 2) * window[m] / (2 * band);
            even[m] = even[k - 1 - m] = static_cast<float>(cosine);
            odd[m] = static_cast<float>(sine);
            // The sign flips on the right side because the sine part is odd in time, which is also
            // why its centre tap is zero.
            odd[k - 1 - m] = static_cast<float>(-sine);
        }
        even[half] = 1.0f;  // 2·band / (2·band)
        odd[half] = 0.0f;
    }
    return kernels;
}

}  // namespace vestral::nn
