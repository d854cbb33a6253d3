#pragma once
// Each channel's mean and variance over frames that arrive a chunk at a time, joined in f64 by
// Chan's update, so that the chunks' order and sizes do not change the result.
#include <cstdint>
#include <span>
#include <vector>

namespace vestral::models::wav2vec2_ctc {

class ChannelMoments {
public:
    explicit ChannelMoments(std::uint64_t channels) : mean_(channels, 0.0), squares_(channels, 0.0) {}

    // `values` [L, C], time fastest: channel c's `length` frames start at c · length.
    void add(std::span<const float> values, std::uint64_t length);

    std::uint64_t frames() const { return frames_; }
    double mean(std::uint64_t channel) const { return mean_[channel]; }
    // The mean of the squared deviations (the biased variance a norm divides by).
    double variance(std::uint64_t channel) const { return frames_ == 0 ? 0.0 : squares_[channel] / static_cast<double>(frames_); }

private:
    std::uint64_t frames_ = 0;
    std::vector<double> mean_, squares_;  // the sum of squared deviations from the mean, per channel
};

}  // namespace vestral::models::wav2vec2_ctc
