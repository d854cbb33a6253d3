#pragma once
// Real FFT of any length: n real f32 inputs give n/2 + 1 unnormalised complex bins, and back.
// A plan is read-only after construction and may be shared by concurrent callers; every call
// brings its own scratch. This is the only place that knows the FFT library.
#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace vestral::audio_frontend {

class RealFft {
public:
    explicit RealFft(std::size_t n);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    // The process-wide plan of length n, built on first use and kept for the life of the process.
    static std::shared_ptr<const RealFft> shared(std::size_t n);

    std::size_t length() const { return n_; }
    std::size_t bins() const { return n_ / 2 + 1; }
    std::size_t scratch_size() const;  // complex values

    // False only when a buffer is too small for this plan.
    bool forward(std::span<const float> input, std::span<std::complex<float>> output,
                 std::span<std::complex<float>> scratch) const;

    // The inverse of forward, unnormalised: n/2 + 1 bins of a real signal give n times that signal.
    // The imaginary parts of bin 0 (and of bin n/2 for even n) are ignored. False only when a
    // buffer is too small for this plan.
    bool inverse(std::span<const std::complex<float>> input, std::span<float> output,
                 std::span<std::complex<float>> scratch) const;

private:
    std::size_t n_;
    void* complex_plan_ = nullptr;                  // length n/2 when n is even, else n
    std::vector<std::complex<float>> split_twiddles_;  // even n: -i * e^(-2*pi*i*k/n), k = 0 .. n/2
};

// Input, output and scratch sized for one plan, allocated once and reused across frames.
struct RealFftBuffers {
    explicit RealFftBuffers(const RealFft& fft);
    std::vector<float> input;
    std::vector<std::complex<float>> output;
    std::vector<std::complex<float>> scratch;
};

// re^2 + im^2 of every bin.
void power_spectrum(std::span<const std::complex<float>> bins, float* out);

}  // namespace vestral::audio_frontend
