/*
 * Looks for one n-gram repeated back to back at the end of the generated ids, trying short n-grams
 * first and counting copies backwards from the last.
 */
#include "decoding/degenerate_repeat.h"

#include <algorithm>

namespace vestral::decoding {

namespace {

constexpr std::size_t kMaxNgram = 8;

std::size_t min_repeats(std::size_t n) { return n == 1 ? 8 : n == 2 ? 6 : 4; }

}  // namespace

std::optional<DegenerateRepeat> find_degenerate_repeat(std::span<const std::uint32_t> generated) {
    const std::size_t len = generated.size();
    for (std::size_t n = 1; n <= kMaxNgram; ++n) {
        const std::size_t r = min_repeats(n);
        // Passing this test also guarantees len >= n, which last(n) needs.
        if (len < n * r) continue;
        const auto tail = generated.last(n);
        std::size_t copies = 1;
        while ((copies + 1) * n <= len &&
               std::equal(tail.begin(), tail.end(), generated.end() - static_cast<std::ptrdiff_t>((copies + 1) * n))) {
            ++copies;
        }
        if (copies >= r) {
            // With 20 ids ending in 6 copies of a pair, 20 - 5 * 2 = 10 are kept and 10 dropped.
            const std::size_t kept = len - (copies - 1) * n;
            return DegenerateRepeat{n, copies, kept, len - kept};
        }
    }
    return std::nullopt;
}

}  // namespace vestral::decoding
