#include "audio_frontend/real_fft.h"

#include <kiss_fft.h>

#include <cmath>
#include <map>
#include <mutex>
#include <numbers>

#include "common/assert.h"

namespace vestral::audio_frontend {

// Built on the complex plan rather than the library's real plan: its real plan keeps a work buffer
// inside the plan (unsafe to share between threads) and refuses odd lengths.
RealFft::RealFft(std::size_t n) : n_(n) {
    if (n < 2) return;
    bool even = n % 2 == 0;
    auto complex_length = even ? n / 2 : n;
    complex_plan_ = kiss_fft_alloc(static_cast<int>(complex_length), 0, nullptr, nullptr);
    VESTRAL_ASSERT(complex_plan_ != nullptr, "real fft plan allocation failed");
    if (!even) return;
    split_twiddles_.resize(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        double theta = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        split_twiddles_[k] = {static_cast<float>(-std::sin(theta)), static_cast<float>(-std::cos(theta))};
    }
}

RealFft::~RealFft() { kiss_fft_free(complex_plan_); }

std::shared_ptr<const RealFft> RealFft::shared(std::size_t n) {
    static std::mutex mutex;
    static std::map<std::size_t, std::shared_ptr<const RealFft>> plans;
    std::lock_guard lock(mutex);
    auto& plan = plans[n];
    if (!plan) plan = std::make_shared<const RealFft>(n);
    return plan;
}

std::size_t RealFft::scratch_size() const {
    if (n_ < 2) return 0;
    return n_ % 2 == 0 ? n_ / 2 : 2 * n_;
}

bool RealFft::forward(std::span<const float> input, std::span<std::complex<float>> output,
                      std::span<std::complex<float>> scratch) const {
    if (input.size() < n_ || output.size() < bins() || scratch.size() < scratch_size()) return false;
    if (n_ < 2) {
        output[0] = {n_ == 1 ? input[0] : 0.0f, 0.0f};
        return true;
    }
    auto* cfg = static_cast<kiss_fft_cfg>(complex_plan_);
    auto* work = reinterpret_cast<kiss_fft_cpx*>(scratch.data());
    if (n_ % 2 != 0) {
        for (std::size_t j = 0; j < n_; ++j) scratch[j] = {input[j], 0.0f};
        kiss_fft(cfg, work, work + n_);
        for (std::size_t k = 0; k < bins(); ++k) output[k] = scratch[n_ + k];
        return true;
    }
    // Even n: the pairs (x[2j], x[2j+1]) form a complex signal of n/2 values; its transform Z is
    // split into the real transform: X[k] = ((Z[k] + conj Z[h-k]) + w[k] (Z[k] - conj Z[h-k])) / 2.
    auto half = n_ / 2;
    kiss_fft(cfg, reinterpret_cast<const kiss_fft_cpx*>(input.data()), work);
    float z0r = work[0].r, z0i = work[0].i;
    output[0] = {z0r + z0i, 0.0f};
    output[half] = {z0r - z0i, 0.0f};
    const std::complex<float>* w = split_twiddles_.data();
    for (std::size_t k = 1; k < half; ++k) {
        float ar = work[k].r, ai = work[k].i;
        float br = work[half - k].r, bi = -work[half - k].i;
        float er = ar + br, ei = ai + bi;
        float odr = ar - br, odi = ai - bi;
        float wr = w[k].real(), wi = w[k].imag();
        output[k] = {0.5f * (er + (wr * odr - wi * odi)), 0.5f * (ei + (wr * odi + wi * odr))};
    }
    return true;
}

bool RealFft::inverse(std::span<const std::complex<float>> input, std::span<float> output,
                      std::span<std::complex<float>> scratch) const {
    if (input.size() < bins() || output.size() < n_ || scratch.size() < scratch_size()) return false;
    if (n_ < 2) {
        if (n_ == 1) output[0] = input[0].real();
        return true;
    }
    // The inverse transform runs on the forward plan: sum Z e^(+...) = conj(forward(conj Z)).
    auto* cfg = static_cast<kiss_fft_cfg>(complex_plan_);
    auto* work = reinterpret_cast<kiss_fft_cpx*>(scratch.data());
    if (n_ % 2 != 0) {
        for (std::size_t k = 0; k < n_; ++k) {
            auto x = k < bins() ? input[k] : std::conj(input[n_ - k]);
            if (k == 0) x = {x.real(), 0.0f};
            scratch[k] = std::conj(x);
        }
        kiss_fft(cfg, work, work + n_);
        for (std::size_t j = 0; j < n_; ++j) output[j] = scratch[n_ + j].real();
        return true;
    }
    // Even n: Z[k] = (X[k] + conj X[h-k]) + i e^(2 pi i k/n) (X[k] - conj X[h-k]) is the transform
    // of the pairs (x[2j], x[2j+1]) times 2; its inverse of length h gives n x.
    auto half = n_ / 2;
    const std::complex<float>* w = split_twiddles_.data();
    for (std::size_t k = 0; k < half; ++k) {
        std::complex<float> a = input[k], b = std::conj(input[half - k]);
        if (k == 0) {
            a = {a.real(), 0.0f};
            b = {input[half].real(), 0.0f};
        }
        std::complex<float> e = a + b, d = a - b;
        std::complex<float> rotate{-w[k].imag(), -w[k].real()};  // e^(2 pi i k/n)
        auto z = e + std::complex<float>{0.0f, 1.0f} * (rotate * d);
        scratch[k] = std::conj(z);
    }
    // The output buffer holds the h complex results as interleaved (x[2j], x[2j+1]) pairs.
    auto* out = reinterpret_cast<kiss_fft_cpx*>(output.data());
    kiss_fft(cfg, work, out);
    for (std::size_t j = 0; j < half; ++j) out[j].i = -out[j].i;
    return true;
}

RealFftBuffers::RealFftBuffers(const RealFft& fft)
    : input(fft.length()), output(fft.bins()), scratch(fft.scratch_size()) {}

void power_spectrum(std::span<const std::complex<float>> bins, float* out) {
    for (std::size_t k = 0; k < bins.size(); ++k) {
        float re = bins[k].real(), im = bins[k].imag();
        out[k] = re * re + im * im;
    }
}

}  // namespace vestral::audio_frontend
