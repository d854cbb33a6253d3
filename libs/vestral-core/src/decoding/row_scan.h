#pragma once
// Scans of a logit row in eight independent lanes: a scan with one running value waits on each
// compare before the next, and a pick runs several of them over the whole vocabulary. A max keeps
// one of the row's values, so the lanes find the value a serial scan finds (of tied zeros either
// sign, which compare, subtract and exponentiate alike).
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace vestral::decoding {

namespace row_scan_detail {

inline constexpr std::size_t kLanes = 8;

// The largest value that `keep` admits, -infinity where none does. NaN never compares above.
template <class Keep>
float lane_max(std::span<const float> row, Keep keep) {
    constexpr float lowest = -std::numeric_limits<float>::infinity();
    float lanes[kLanes];
    for (float& lane : lanes) lane = lowest;
    const std::size_t whole = row.size() / kLanes * kLanes;
    for (std::size_t i = 0; i < whole; i += kLanes) {
        for (std::size_t j = 0; j < kLanes; ++j) {
            const float v = row[i + j];
            lanes[j] = (v > lanes[j]) & keep(v) ? v : lanes[j];
        }
    }
    float m = lowest;
    for (float lane : lanes) m = lane > m ? lane : m;
    for (std::size_t i = whole; i < row.size(); ++i) m = (row[i] > m) & keep(row[i]) ? row[i] : m;
    return m;
}

}  // namespace row_scan_detail

// The largest value that is not NaN (-infinity for none).
inline float row_max(std::span<const float> row) {
    return row_scan_detail::lane_max(row, [](float) { return true; });
}

// The largest finite value (-infinity for none).
inline float row_max_finite(std::span<const float> row) {
    return row_scan_detail::lane_max(row, [](float v) { return v < std::numeric_limits<float>::infinity(); });
}

// Whether every value is finite.
inline bool row_all_finite(std::span<const float> row) {
    constexpr float largest = std::numeric_limits<float>::max();
    int lanes[row_scan_detail::kLanes] = {};
    const std::size_t whole = row.size() / row_scan_detail::kLanes * row_scan_detail::kLanes;
    for (std::size_t i = 0; i < whole; i += row_scan_detail::kLanes) {
        for (std::size_t j = 0; j < row_scan_detail::kLanes; ++j) lanes[j] |= !(std::fabs(row[i + j]) <= largest);
    }
    int bad = 0;
    for (int lane : lanes) bad |= lane;
    for (std::size_t i = whole; i < row.size(); ++i) bad |= !(std::fabs(row[i]) <= largest);
    return bad == 0;
}

}  // namespace vestral::decoding
