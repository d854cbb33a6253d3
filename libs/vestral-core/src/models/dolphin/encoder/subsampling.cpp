/*
 * Computes how many encoder frames a feature length leaves by applying one stage rule twice, and
 * derives the minimum length and the table-fit test from that.
 */
#include "models/dolphin/encoder/subsampling.h"

#include <fmt/format.h>

namespace vestral::models::dolphin {

namespace {

constexpr std::uint64_t KERNEL = 3;
constexpr std::uint64_t STRIDE = 2;

// Refuses short inputs before the unsigned subtraction can wrap.
std::expected<std::uint64_t, std::string> stage(std::uint64_t t) {
    if (t < KERNEL) return std::unexpected(fmt::format("conv2d subsampling requires at least {} input frames, got {}", KERNEL, t));
    return (t - KERNEL) / STRIDE + 1;
}

}  // namespace

// 7 frames become 3 and then 1; 6 become 2, which the second stage refuses.
std::expected<std::uint64_t, std::string> subsampled_frame_count(std::uint64_t feature_frames) {
    auto t1 = stage(feature_frames);
    if (!t1) return t1;
    return stage(*t1);
}

std::uint64_t conv2d_subsampling_min_frames() {
    std::uint64_t n = 1;
    while (!subsampled_frame_count(n)) ++n;
    return n;
}

bool fits_resident_position_table(std::uint64_t resident_position_capacity, std::uint64_t feature_frames) {
    auto frames = subsampled_frame_count(feature_frames);
    return !frames || *frames <= resident_position_capacity;
}

}  // namespace vestral::models::dolphin
