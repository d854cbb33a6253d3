/*
 * Checks the real FFT in both directions against double-precision reference spectra, then its
 * buffer checks and the shared plan cache. A plan holds the length-specific setup, while the
 * caller supplies input, output and scratch space sized from it. The transform helper allocates
 * those buffers on each call, which lets several threads use one plan without sharing working
 * memory. Lengths include 1, powers of two, composites and primes such as 401 and 1009.
 */
#include "audio_frontend/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "golden.h"

namespace vestral::audio_frontend {
namespace {

using testing::golden_f32;
using testing::golden_f64;

std::vector<std::complex<float>> transform(const RealFft& fft, const std::vector<float>& input) {
    RealFftBuffers buffers(fft);
    std::copy(input.begin(), input.end(), buffers.input.begin());
    EXPECT_TRUE(fft.forward(buffers.input, buffers.output, buffers.scratch));
    return buffers.output;
}

TEST(RealFft, MatchesDoublePrecisionReferenceForEvenOddAndPrimeLengths) {
    for (std::size_t n : {1, 2, 3, 5, 7, 400, 401, 512, 960, 1009, 2048}) {
        auto name = "rfft_" + std::to_string(n);
        auto input = golden_f32(name + ".in.f32");
        auto expected = golden_f64(name + ".out.f64");
        RealFft fft(n);
        ASSERT_EQ(fft.bins(), n / 2 + 1);
        // The reference interleaves real and imaginary parts, so n = 400 has 201 bins and 402
        // doubles.
        ASSERT_EQ(expected.size(), 2 * fft.bins()) << name;
        auto out = transform(fft, input);
        double peak = 0.0;
        // Errors are judged against the largest bin, because rounding error follows the overall
        // signal level and a near-zero bin would fail a relative test of its own.
        for (std::size_t k = 0; k < fft.bins(); ++k) peak = std::max(peak, std::hypot(expected[2 * k], expected[2 * k + 1]));
        for (std::size_t k = 0; k < fft.bins(); ++k) {
            EXPECT_NEAR(out[k].real(), expected[2 * k], 1e-5 * peak) << name << " bin " << k;
            EXPECT_NEAR(out[k].imag(), expected[2 * k + 1], 1e-5 * peak) << name << " bin " << k;
        }
    }
}

TEST(RealFft, InverseOfTheReferenceSpectrumGivesNTimesTheSignal) {
    for (std::size_t n : {1, 2, 3, 5, 7, 400, 401, 512, 960, 1009, 2048}) {
        auto name = "rfft_" + std::to_string(n);
        auto signal = golden_f32(name + ".in.f32");
        auto spectrum = golden_f64(name + ".out.f64");
        RealFft fft(n);
        std::vector<std::complex<float>> bins(fft.bins());
        for (std::size_t k = 0; k < bins.size(); ++k) {
            bins[k] = {static_cast<float>(spectrum[2 * k]), static_cast<float>(spectrum[2 * k + 1])};
        }
        std::vector<float> out(n);
        std::vector<std::complex<float>> scratch(fft.scratch_size());
        ASSERT_TRUE(fft.inverse(bins, out, scratch)) << name;
        double peak = 0.0;
        for (float x : signal) peak = std::max(peak, std::fabs(static_cast<double>(x)));
        const auto scale = static_cast<double>(n);
        // The inverse is not normalised, so the output must be divided by n to recover the signal.
        for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(out[j] / scale, signal[j], 1e-5 * peak) << name << " sample " << j;
    }
    RealFft small(8);
    std::vector<std::complex<float>> too_few(4);
    std::vector<float> out(8);
    std::vector<std::complex<float>> scratch(small.scratch_size());
    // Length 8 needs 8 / 2 + 1 = 5 bins; 4 must be refused.
    EXPECT_FALSE(small.inverse(too_few, out, scratch));
}

TEST(RealFft, RefusesBuffersTooSmallForThePlan) {
    RealFft fft(8);
    RealFftBuffers buffers(fft);
    std::vector<float> short_input(7);
    std::vector<std::complex<float>> short_output(4), short_scratch(fft.scratch_size() - 1);
    // Each call has one buffer that is a single element short and two that fit, so no other size
    // check can cause the refusal.
    EXPECT_FALSE(fft.forward(short_input, buffers.output, buffers.scratch));
    EXPECT_FALSE(fft.forward(buffers.input, short_output, buffers.scratch));
    EXPECT_FALSE(fft.forward(buffers.input, buffers.output, short_scratch));
}

TEST(RealFft, SharedPlanIsOnePerLengthAndServesConcurrentCallers) {
    auto plan = RealFft::shared(400);
    // Compares pointers: a second request for length 400 must return the same plan object.
    EXPECT_EQ(plan, RealFft::shared(400));
    EXPECT_NE(plan, RealFft::shared(512));
    auto input = golden_f32("rfft_400.in.f32");
    auto expected = transform(*plan, input);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The loop variable t is captured by value since it changes while threads run. Each thread
        // writes its own counter, so no lock is needed.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) mismatches[t] += transform(*plan, input) != expected;
        });
    }
    // Joining first makes the counters final before they are compared.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vestral::audio_frontend
