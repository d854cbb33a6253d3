/*
 * Searches CTC log-probabilities for likely token sequences, either greedily or with a prefix beam
 * that sums over all alignments it keeps. Both take a flat frame-major buffer and drop blanks and
 * unseparated repeats. The beam holds two log masses per prefix, adds them with log_add_exp and
 * rebuilds its prefix table for each frame. It returns hypotheses best first and keeps no state
 * between calls.
 */
#include "models/dolphin/decoder/prefix_beam.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace vestral::models::dolphin {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Log-probability of a prefix, split by whether its alignments end in a blank. The split is needed
// because the same token again extends the prefix only after a blank.
struct Mass {
    double blank = kNegInf, nonblank = kNegInf;
    double total() const { return log_add_exp(blank, nonblank); }
};

}  // namespace

// Computes ln(e^a + e^b) with the larger term factored out, so the exponent is never positive. For
// a = b = -1000 it gives -1000 + ln 2, about -999.31, where e^-1000 alone would underflow to zero.
// The two early returns keep -inf - -inf, which is NaN, out of the sum.
double log_add_exp(double a, double b) {
    if (a <= kNegInf) return b;
    if (b <= kNegInf) return a;
    const double hi = std::max(a, b), lo = std::min(a, b);
    return hi + std::log(std::exp(lo - hi) + 1.0);
}

// A list sorts before its own extensions, [3] before [3, 1], the same order std::map gives the
// beam's prefixes.
bool ids_before(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::vector<std::uint32_t> dolphin_greedy_ctc_path(std::span<const float> log_probs, std::uint64_t vocab, std::uint32_t blank) {
    std::vector<std::uint32_t> out;
    std::optional<std::uint32_t> previous;
    for (std::size_t t = 0; t + vocab <= log_probs.size() && vocab > 0; t += vocab) {
        std::uint32_t best = 0;
        for (std::uint32_t c = 1; c < vocab; ++c) {
            // The strict comparison leaves a tie with the lowest id.
            if (log_probs[t + c] > log_probs[t + best]) best = c;
        }
        if (best != blank && previous != best) out.push_back(best);
        // Blanks are remembered too, so best ids of 5, 5, blank, 5 give [5, 5] and not [5].
        previous = best;
    }
    return out;
}

std::expected<std::vector<CtcHypothesis>, DolphinJointDecodeError> dolphin_ctc_prefix_beam(std::span<const float> log_probs, std::uint64_t frames,
                                                                                         std::uint64_t vocab, std::uint64_t beam_size,
                                                                                         std::uint32_t blank, const std::function<bool()>& is_canceled,
                                                                                         const DolphinProgress* progress) {
    // The search reads every row in place: a short buffer or no vocabulary would read past its end.
    if (vocab == 0 || log_probs.size() / vocab != frames || log_probs.size() % vocab != 0) {
        return std::unexpected(DolphinJointDecodeError::shape(
            fmt::format("ctc log-probs have {} values, expected {}x{}", log_probs.size(), frames, vocab)));
    }
    // A beam size of 0 counts as 1, which keeps K - 1 below from wrapping.
    const std::uint64_t B = std::max<std::uint64_t>(beam_size, 1), K = std::min(vocab, B);
    // The search starts from the empty prefix with certainty, ln 1 = 0, as if a blank had come
    // before. With zero frames this prefix is the result, with score 0.
    std::vector<std::pair<std::vector<std::uint32_t>, Mass>> beams{{{}, Mass{0.0, kNegInf}}};
    std::vector<std::uint32_t> order(vocab);
    for (std::uint64_t t = 0; t < frames; ++t) {
        if (is_canceled && is_canceled()) return std::unexpected(DolphinJointDecodeError::canceled("ctc prefix-beam search"));
        const float* row = log_probs.data() + t * vocab;
        std::iota(order.begin(), order.end(), 0u);
        // Only the K best tokens of the frame are needed, in no particular order, so a partial
        // selection replaces a full sort.
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(K - 1), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return row[a] > row[b]; });
        std::map<std::vector<std::uint32_t>, Mass> next;
        for (std::uint64_t k = 0; k < K; ++k) {
            const std::uint32_t c = order[k];
            const double p = row[c];
            for (const auto& [y, m] : beams) {
                if (c == blank) {
                    // A new entry starts at -inf in both masses, so the first addition simply
                    // stores its value.
                    Mass& e = next[y];
                    e.blank = log_add_exp(e.blank, log_add_exp(m.blank + p, m.nonblank + p));
                    continue;
                }
                std::vector<std::uint32_t> extended = y;
                extended.push_back(c);
                // A repeat without a blank between collapses into y; only after a blank does it extend.
                const bool repeat = !y.empty() && y.back() == c;
                if (repeat) {
                    Mass& same = next[y];
                    same.nonblank = log_add_exp(same.nonblank, m.nonblank + p);
                }
                Mass& grown = next[extended];
                // Two frames with blank and token 1 at 0.5 each leave [1] with 0.25 ending in
                // blank and 0.25 + 0.25 ending in the token, 0.75 in total. The empty prefix keeps
                // 0.25, and [1, 1] gets nothing because no blank came between.
                grown.nonblank = log_add_exp(grown.nonblank, repeat ? m.blank + p : log_add_exp(m.blank + p, m.nonblank + p));
            }
        }
        // The map iterates in id-list order, so a stable sort by total leaves ties in that order.
        std::vector<std::pair<std::vector<std::uint32_t>, Mass>> ranked(std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
        std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second.total() > b.second.total(); });
        if (ranked.size() > B) ranked.resize(B);
        beams = std::move(ranked);
        // The total leaves two steps beyond the search: 100 frames end at 100 of 102.
        if (progress && *progress) (*progress)(t + 1, frames + 2);
    }
    std::vector<CtcHypothesis> out;
    for (auto& [ids, m] : beams) out.push_back({std::move(ids), static_cast<float>(m.total())});
    if (out.empty()) return std::unexpected(DolphinJointDecodeError{DolphinJointDecodeError::Kind::NoHypotheses});
    return out;
}

}  // namespace vestral::models::dolphin
