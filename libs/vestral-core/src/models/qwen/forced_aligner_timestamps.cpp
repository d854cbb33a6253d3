/*
 * Turns head logits into word times in three steps: the best class per row, a repair of the
 * millisecond values derived from those classes, and a fold of piece times into words. The steps
 * share no state, but they rely on rows staying in start, end order for each piece.
 */
#include "models/qwen/forced_aligner_timestamps.h"

#include <algorithm>

namespace vestral::models::qwen {

std::vector<std::uint64_t> timestamp_classes(std::span<const float> logits, std::uint64_t classes) {
    std::vector<std::uint64_t> out;
    if (classes == 0) return out;
    // A trailing partial row is ignored, and on a tie max_element gives the lowest class.
    for (std::size_t row = 0; row + classes <= logits.size(); row += classes) {
        const auto first = logits.begin() + static_cast<std::ptrdiff_t>(row);
        out.push_back(static_cast<std::uint64_t>(std::max_element(first, first + static_cast<std::ptrdiff_t>(classes)) - first));
    }
    return out;
}

std::expected<std::vector<double>, ForcedAlignerTextError> repair_timestamps(std::span<const double> values) {
    if (values.empty()) return std::unexpected(ForcedAlignerTextError{ForcedAlignerTextError::EmptyTimestamps{}});
    const std::size_t n = values.size();
    // Longest non-decreasing subsequence in n log n: tails[k] ends the best run of length k + 1.
    std::vector<std::size_t> tails, parent(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        // The upper bound lets equal values extend a run. For 80, 240, 160, 320 the run kept is
        // 80, 160, 320, and 240 becomes 80.
        const auto at = std::upper_bound(tails.begin(), tails.end(), values[i], [&](double v, std::size_t t) { return v < values[t]; });
        if (at != tails.begin()) parent[i] = *(at - 1);
        if (at == tails.end()) {
            tails.push_back(i);
        } else {
            *at = i;
        }
    }
    std::vector<bool> kept(n, false);
    for (std::size_t i = tails.back(); i != n; i = parent[i]) kept[i] = true;
    std::vector<double> out(values.begin(), values.end());
    for (std::size_t i = 0; i < n;) {
        if (kept[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && !kept[j]) ++j;
        const bool has_left = i > 0, has_right = j < n;
        // The left value is always a kept one, since a gap starts right after a kept entry.
        const double left = has_left ? out[i - 1] : 0, right = has_right ? values[j] : 0;
        const std::size_t gap = j - i;
        for (std::size_t k = i; k < j; ++k) {
            if (!has_left || !has_right) {
                out[k] = has_left ? left : right;
            } else if (gap <= 2) {
                // A single outlier takes the left value; of two, the first takes the left and the
                // second the right.
                out[k] = k - i + 1 <= j - k ? left : right;
            } else {
                // Three outliers between 100 and 500 become 200, 300 and 400.
                out[k] = left + (right - left) * static_cast<double>(k - i + 1) / static_cast<double>(gap + 1);
            }
        }
        i = j;
    }
    return out;
}

decoding::WordAlignment forced_aligned_words(std::span<const double> repaired_ms, std::span<const std::size_t> word_of_piece,
                                             std::size_t word_count) {
    decoding::WordAlignment out(word_count);
    for (std::size_t p = 0; p < word_of_piece.size() && 2 * p + 1 < repaired_ms.size(); ++p) {
        const float start = static_cast<float>(repaired_ms[2 * p] / 1000.0), end = static_cast<float>(repaired_ms[2 * p + 1] / 1000.0);
        auto& span = out[word_of_piece[p]];
        if (!span) {
            span = decoding::AlignedWordSpan{start, end, std::nullopt};
        } else {
            // Later pieces of a word move only its end, so the start stays that of its first
            // piece.
            span->end = end;
        }
    }
    return out;
}

}  // namespace vestral::models::qwen
