/*
 * Expands a learned table of per-bucket, per-head values into one bias for each head, query frame
 * and key frame. A bucket depends on nothing but the distance and direction from query to key, so
 * the buckets are worked out once per offset and the output is then filled by table lookups alone.
 */
#include "models/diarizen_segmentation/encoder/relative_position.h"

#include <algorithm>
#include <cmath>

namespace vestral::models::diarizen_segmentation {

namespace {

// The bucket of `offset` = key index − query index.
std::uint64_t relative_position_bucket(std::int64_t offset, std::uint64_t buckets, std::uint64_t max_distance) {
    // With 320 buckets, half is 160 and exact is 80: offset -5 falls in bucket 5 and offset 5 in
    // bucket 165.
    const std::uint64_t half = buckets / 2, exact = half / 2;
    std::uint64_t bucket = offset > 0 ? half : 0;
    const std::uint64_t distance = static_cast<std::uint64_t>(offset < 0 ? -offset : offset);
    if (distance < exact) return bucket + distance;
    // Needs at least 4 buckets and max_distance above exact, or a logarithm divides by zero or
    // turns negative; config_is_whole refuses such configurations. With 320 buckets and a maximum
    // distance of 800, distance 800 gives 80 + 80 = 160, which the clamp brings back to 159, the
    // last bucket of its direction.
    const double spread = std::log(static_cast<double>(distance) / static_cast<double>(exact)) /
                          std::log(static_cast<double>(max_distance) / static_cast<double>(exact)) * static_cast<double>(half - exact);
    return bucket + std::min(exact + static_cast<std::uint64_t>(spread), half - 1);
}

}  // namespace

std::vector<float> relative_position_bias(std::span<const float> table, std::uint64_t buckets, std::uint64_t heads, std::uint64_t frames,
                                          std::uint64_t max_distance) {
    // Every query row reads the buckets of offsets −i … T−1−i: one bucket list serves all rows.
    std::vector<std::uint64_t> bucket_of(2 * frames - 1);
    for (std::uint64_t k = 0; k < bucket_of.size(); ++k) {
        // Entry k stands for offset k - (frames - 1), so frames must be at least 1; with 3 frames
        // the entries run from -2 to 2.
        bucket_of[k] = relative_position_bucket(static_cast<std::int64_t>(k) - static_cast<std::int64_t>(frames - 1), buckets, max_distance);
    }
    std::vector<float> out(heads * frames * frames);
    for (std::uint64_t h = 0; h < heads; ++h) {
        for (std::uint64_t i = 0; i < frames; ++i) {
            float* row = out.data() + (h * frames + i) * frames;
            // Adding j before subtracting i keeps the unsigned index from wrapping, since i is at
            // most frames - 1.
            for (std::uint64_t j = 0; j < frames; ++j) row[j] = table[bucket_of[frames - 1 + j - i] * heads + h];
        }
    }
    return out;
}

}  // namespace vestral::models::diarizen_segmentation
