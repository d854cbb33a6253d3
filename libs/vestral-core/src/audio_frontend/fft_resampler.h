#pragma once
// A synchronous FFT resampler between integer rates, mono: fixed input chunks, each split into
// sub-chunks that are low-pass filtered and moved to the output rate in the frequency domain by
// overlap-save. The output lags the input by half a sub-chunk of input samples.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio_frontend/real_fft.h"

namespace vestral::audio_frontend {

class FftResampler {
public:
    // With g = gcd(rates), a = rate_in/g and c = ceil(requested_chunk / sub_chunks / a), one chunk
    // is sub_chunks*a*c input samples giving sub_chunks*(rate_out/g)*c output samples. None for a
    // zero rate, a zero chunk or sub-chunk count, or a sub-chunk past 2^21 samples at either rate.
    static std::optional<FftResampler> create(std::uint32_t rate_in, std::uint32_t rate_out, std::size_t requested_chunk,
                                              std::size_t sub_chunks);

    std::size_t input_chunk() const { return sub_in_ * sub_chunks_; }
    std::size_t output_chunk() const { return sub_out_ * sub_chunks_; }
    // Output samples by which the output lags the input (at the output rate).
    double delay() const;

    // Appends output_chunk() samples for a chunk of at most input_chunk() samples; a shorter chunk
    // (also an empty one, which flushes the delay) is padded with zeros. False for a longer chunk.
    bool process(std::span<const float> chunk, std::vector<float>& out);

private:
    FftResampler() = default;
    void process_sub_chunk(std::span<const float> input, float* out);

    std::size_t sub_in_ = 0, sub_out_ = 0, sub_chunks_ = 0;
    std::shared_ptr<const RealFft> forward_, inverse_;
    std::vector<std::complex<float>> filter_;  // low-pass response over the forward bins, scaled for the inverse
    std::vector<float> block_;                 // previous sub-chunk then the current one
    std::vector<std::complex<float>> spectrum_, resampled_, forward_scratch_, inverse_scratch_;
    std::vector<float> output_block_;
};

}  // namespace vestral::audio_frontend
