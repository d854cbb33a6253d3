#include "audio_frontend/fft_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "common/checked_math.h"

namespace vestral::audio_frontend {

namespace {

// Samples in one sub-chunk at either rate: each takes transforms of twice its length, so rates whose
// ratio has large terms (1 Hz to 384 kHz, or a rate near 2^32 prime to the other) would take
// gigabytes. With sub-chunks of 2048 samples asked for, any two rates from 1 kHz to 384 kHz stay below it.
constexpr std::size_t MAX_SUB_CHUNK = std::size_t{1} << 21;

// A Blackman-windowed sinc of 2*half + 1 taps with cutoff `cutoff` in cycles per sample.
std::vector<float> low_pass(std::size_t half, double cutoff) {
    const std::size_t taps = 2 * half + 1;
    std::vector<float> h(taps);
    for (std::size_t n = 0; n < taps; ++n) {
        const double x = static_cast<double>(n) - static_cast<double>(half);
        const double sinc = x == 0.0 ? 2.0 * cutoff : std::sin(2.0 * std::numbers::pi * cutoff * x) / (std::numbers::pi * x);
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(taps - 1);
        const double window = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
        h[n] = static_cast<float>(sinc * window);
    }
    return h;
}

}  // namespace

std::optional<FftResampler> FftResampler::create(std::uint32_t rate_in, std::uint32_t rate_out, std::size_t requested_chunk,
                                                 std::size_t sub_chunks) {
    if (rate_in == 0 || rate_out == 0 || sub_chunks == 0 || requested_chunk < sub_chunks) return std::nullopt;
    const std::size_t g = std::gcd(rate_in, rate_out);
    const std::size_t a = rate_in / g, b = rate_out / g;
    const std::size_t per_sub = requested_chunk / sub_chunks;
    const std::size_t c = (per_sub + a - 1) / a;
    auto sub_in = checked_mul(a, c), sub_out = checked_mul(b, c);
    if (!sub_in || !sub_out || !checked_mul(*sub_in, std::size_t{4}) || !checked_mul(*sub_out, std::size_t{4 * sub_chunks}) ||
        *sub_in > MAX_SUB_CHUNK || *sub_out > MAX_SUB_CHUNK) {
        return std::nullopt;
    }
    FftResampler r;
    r.sub_in_ = *sub_in;
    r.sub_out_ = *sub_out;
    r.sub_chunks_ = sub_chunks;
    r.forward_ = RealFft::shared(2 * r.sub_in_);
    r.inverse_ = RealFft::shared(2 * r.sub_out_);
    // The filter spans at most sub_in + 1 taps, so the last sub_in samples of each circular block are
    // free of wrap-around; the cutoff sits a little below the lower Nyquist rate.
    const double cutoff = 0.485 * static_cast<double>(std::min(rate_in, rate_out)) / static_cast<double>(rate_in);
    auto h = low_pass(r.sub_in_ / 2, cutoff);
    std::vector<float> padded(2 * r.sub_in_, 0.0f);
    std::copy(h.begin(), h.end(), padded.begin());
    r.filter_.resize(r.forward_->bins());
    r.forward_scratch_.resize(r.forward_->scratch_size());
    r.forward_->forward(padded, r.filter_, r.forward_scratch_);
    // The inverse returns its length times the signal; the forward block length is what undoes it.
    const float scale = 1.0f / static_cast<float>(2 * r.sub_in_);
    for (auto& v : r.filter_) v *= scale;
    r.block_.assign(2 * r.sub_in_, 0.0f);
    r.spectrum_.resize(r.forward_->bins());
    r.resampled_.assign(r.inverse_->bins(), {0.0f, 0.0f});
    r.inverse_scratch_.resize(r.inverse_->scratch_size());
    r.output_block_.resize(2 * r.sub_out_);
    return r;
}

double FftResampler::delay() const {
    return static_cast<double>(sub_in_ / 2) * static_cast<double>(sub_out_) / static_cast<double>(sub_in_);
}

void FftResampler::process_sub_chunk(std::span<const float> input, float* out) {
    std::copy(block_.begin() + static_cast<std::ptrdiff_t>(sub_in_), block_.end(), block_.begin());
    auto fresh = block_.begin() + static_cast<std::ptrdiff_t>(sub_in_);
    std::fill(std::copy(input.begin(), input.end(), fresh), block_.end(), 0.0f);
    forward_->forward(block_, spectrum_, forward_scratch_);
    const std::size_t shared_bins = std::min(spectrum_.size(), resampled_.size());
    for (std::size_t k = 0; k < shared_bins; ++k) resampled_[k] = spectrum_[k] * filter_[k];
    inverse_->inverse(resampled_, output_block_, inverse_scratch_);
    std::copy(output_block_.begin() + static_cast<std::ptrdiff_t>(sub_out_), output_block_.end(), out);
}

bool FftResampler::process(std::span<const float> chunk, std::vector<float>& out) {
    if (chunk.size() > input_chunk()) return false;
    const std::size_t start = out.size();
    out.resize(start + output_chunk());
    for (std::size_t s = 0; s < sub_chunks_; ++s) {
        const std::size_t begin = std::min(chunk.size(), s * sub_in_);
        const std::size_t end = std::min(chunk.size(), begin + sub_in_);
        process_sub_chunk(chunk.subspan(begin, end - begin), out.data() + start + s * sub_out_);
    }
    return true;
}

}  // namespace vestral::audio_frontend
