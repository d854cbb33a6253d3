/*
 * Joins a chunk's own mean and squared deviations, channel by channel, into the running ones, so
 * earlier chunks need not be kept.
 */
#include "models/wav2vec2_ctc/encoder/channel_moments.h"

namespace vestral::models::wav2vec2_ctc {

void ChannelMoments::add(std::span<const float> values, std::uint64_t length) {
    if (length == 0) return;
    const double n = static_cast<double>(frames_), m = static_cast<double>(length), total = n + m;
    for (std::uint64_t c = 0; c < mean_.size(); ++c) {
        const std::span<const float> row = values.subspan(c * length, length);
        double sum = 0;
        for (float v : row) sum += v;
        const double chunk_mean = sum / m;
        double chunk_squares = 0;
        for (float v : row) chunk_squares += (v - chunk_mean) * (v - chunk_mean);
        // Mean 1 over n = 2 joined by chunk mean 4 over m = 1: delta is 3, the mean becomes 2, and
        // the squares gain 9 · 2 · 1 / 3 = 6.
        const double delta = chunk_mean - mean_[c];
        mean_[c] += delta * m / total;
        squares_[c] += chunk_squares + delta * delta * n * m / total;
    }
    frames_ += length;
}

}  // namespace vestral::models::wav2vec2_ctc
