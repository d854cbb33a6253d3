/*
 * Builds wide rows by copying seven neighbouring frames side by side around every sixth frame,
 * clamping indices that fall outside the input.
 */
#include "audio_frontend/lfr_stack.h"

#include <algorithm>

namespace vestral::audio_frontend {

std::expected<FeatureMatrix, FbankFrontendError> stack_lfr_frames(std::span<const float> values, std::uint64_t width) {
    const std::uint64_t a = values.size();
    if (auto shape = check_feature_shape(a, width)) return std::unexpected(*shape);
    // With no frames the clamp below would have an upper bound of -1, under its lower bound.
    if (a == 0) return std::unexpected(FbankFrontendError{.kind = FbankFrontendError::Kind::TooShort, .samples = 0});
    const auto frames = static_cast<std::int64_t>(a / width);
    // Rounds up, so 13 frames give 18 / 6 = 3 rows.
    const std::uint64_t rows = (a / width + LFR_STRIDE - 1) / LFR_STRIDE;
    FeatureMatrix out{std::vector<float>(rows * LFR_STACK * width), rows, LFR_STACK * width};
    constexpr auto lead = static_cast<std::int64_t>((LFR_STACK - 1) / 2);
    for (std::uint64_t i = 0; i < rows; ++i) {
        for (std::uint64_t j = 0; j < LFR_STACK; ++j) {
            // Signed because row 0 starts at -3: with 13 frames it reads 0,0,0,0,1,2,3, and row 2
            // reads 9,10,11,12,12,12,12.
            auto s = std::clamp(static_cast<std::int64_t>(LFR_STRIDE * i + j) - lead, std::int64_t{0}, frames - 1);
            std::copy_n(values.begin() + s * static_cast<std::int64_t>(width), width,
                        out.values.begin() + static_cast<std::ptrdiff_t>((i * LFR_STACK + j) * width));
        }
    }
    return out;
}

}  // namespace vestral::audio_frontend
