/*
 * Finds the best-scoring way to lay a known token sequence over the frames, then reports which
 * frames each token took and how probable it was there. The inputs are checked first, a forward
 * pass fills in scores and back-pointers, and a backward walk recovers the path from which the
 * spans are built. The rows must already be log-probabilities, which the softmax helper here
 * produces from logits.
 */
#include "decoding/ctc_forced_align.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vestral::decoding {

namespace {

using AlignKind = CtcAlignError::Kind;

// Frames times states: one byte of back-pointer each, so 64 MiB at most.
constexpr std::size_t kMaxTrellisCells = std::size_t{1} << 26;
// Score of a state no path has reached. The comparisons are strict, so such a state never replaces
// a candidate.
constexpr double kUnreachable = -std::numeric_limits<double>::infinity();

std::unexpected<CtcAlignError> align_failure(AlignKind kind) { return std::unexpected(CtcAlignError{kind}); }

// Frames a path through `targets` needs: one per token, one more between equal neighbours.
std::size_t frames_needed(std::span<const std::uint32_t> targets) {
    std::size_t needed = targets.size();
    // Equal neighbours need a blank between them, or they would collapse into one token: a, b, b,
    // c takes 5 frames, not 4.
    for (std::size_t i = 1; i < targets.size(); ++i) needed += targets[i] == targets[i - 1] ? 1 : 0;
    return needed;
}

std::expected<void, CtcAlignError> check_inputs(CtcFrames rows, std::span<const std::uint32_t> targets, std::uint32_t blank,
                                                std::size_t vocab_size) {
    if (targets.empty()) return align_failure(AlignKind::EmptyTarget);
    for (std::uint32_t t : targets) {
        // The range and width checks come before the trellis because it indexes rows by target
        // token without checking again.
        if (t >= vocab_size) {
            CtcAlignError e{AlignKind::TokenOutOfRange};
            e.token = t;
            e.vocab_size = vocab_size;
            return std::unexpected(e);
        }
        if (t == blank) return align_failure(AlignKind::BlankInTarget);
    }
    for (std::size_t f = 0; f < rows.size(); ++f) {
        if (rows[f].size() != vocab_size) {
            CtcAlignError e{AlignKind::FrameWidthMismatch};
            e.frame = f;
            e.width = rows[f].size();
            e.vocab_size = vocab_size;
            return std::unexpected(e);
        }
        for (float v : rows[f]) {
            if (!std::isfinite(v)) {
                CtcAlignError e{AlignKind::NonFiniteFrame};
                e.frame = f;
                return std::unexpected(e);
            }
        }
    }
    if (rows.size() < frames_needed(targets)) {
        CtcAlignError e{AlignKind::TooShort};
        e.tokens = targets.size();
        e.frames = rows.size();
        return std::unexpected(e);
    }
    const std::size_t states = 2 * targets.size() + 1;
    // Dividing the limit avoids a product that could overflow. With 1000 tokens there are 2001
    // states, so at most 33537 frames pass.
    if (rows.size() > kMaxTrellisCells / states) {
        CtcAlignError e{AlignKind::TooLong};
        e.tokens = targets.size();
        e.frames = rows.size();
        return std::unexpected(e);
    }
    return {};
}

}  // namespace

std::string CtcAlignError::to_string() const {
    switch (kind) {
        case AlignKind::EmptyTarget: return "ctc forced alignment: the target has no tokens";
        case AlignKind::BlankInTarget: return "ctc forced alignment: the target holds the blank token";
        case AlignKind::TokenOutOfRange:
            return fmt::format("ctc forced alignment: target token {} out of range for vocab_size {}", token, vocab_size);
        case AlignKind::FrameWidthMismatch:
            return fmt::format("ctc forced alignment: frame {} row width {} != vocab_size {}", frame, width, vocab_size);
        case AlignKind::NonFiniteFrame: return fmt::format("ctc forced alignment: frame {} has non-finite values", frame);
        case AlignKind::TooShort: return fmt::format("the audio is too short to align {} tokens in {} frames", tokens, frames);
        case AlignKind::TooLong:
            return fmt::format("ctc forced alignment: {} tokens over {} frames is too long to align at once; split the audio", tokens, frames);
    }
    return {};
}

// Subtracting the row's largest value before `exp` keeps the exponentials at 1 or below, so large
// logits cannot overflow; it is added back after the logarithm. A row of two zeros becomes about
// -0.693 twice. Values left over after the last full row are not touched.
void log_softmax_rows(std::span<float> values, std::size_t width) {
    if (width == 0) return;
    for (std::size_t at = 0; at + width <= values.size(); at += width) {
        const std::span<float> row = values.subspan(at, width);
        const float top = *std::max_element(row.begin(), row.end());
        double sum = 0;
        for (float v : row) sum += std::exp(static_cast<double>(v) - top);
        const auto log_sum = static_cast<float>(std::log(sum)) + top;
        for (float& v : row) v -= log_sum;
    }
}

std::expected<CtcAlignment, CtcAlignError> ctc_forced_align(CtcFrames rows, std::span<const std::uint32_t> targets, std::uint32_t blank,
                                                            std::size_t vocab_size) {
    if (auto ok = check_inputs(rows, targets, blank, vocab_size); !ok) return std::unexpected(ok.error());
    const std::size_t frames = rows.size();
    const std::size_t states = 2 * targets.size() + 1;
    // Even states are blanks and odd state s is token s / 2. Two tokens give five states: blank,
    // first, blank, second, blank.
    auto label = [&](std::size_t s) { return s % 2 == 0 ? blank : targets[s / 2]; };
    // A token state may skip the blank before it unless that blank separates two equal tokens.
    auto may_skip = [&](std::size_t s) { return s % 2 == 1 && s >= 3 && targets[s / 2] != targets[s / 2 - 1]; };

    // Scores need only the last two frames, while back-pointers are kept for all of them for the
    // walk back.
    std::vector<double> previous(states, kUnreachable), current(states, kUnreachable);
    std::vector<std::uint8_t> back(frames * states, 0);  // how many states back the best entry came from
    // A path starts either on the leading blank or directly on the first token; the other states
    // remain unreachable at frame 0.
    previous[0] = rows[0][blank];
    previous[1] = rows[0][targets[0]];
    for (std::size_t t = 1; t < frames; ++t) {
        std::fill(current.begin(), current.end(), kUnreachable);
        // Only states still able to reach the end in the frames left are kept.
        const std::size_t remaining = frames - t;
        // A path climbs at most two states per frame and must finish in one of the last two. With
        // 5 states and 1 frame remaining, the lowest useful state is 3.
        const std::size_t lowest = states > 2 * remaining ? states - 2 * remaining : 0;
        // The same limit from the other side: starting from state 1 at most, frame t reaches no
        // higher than 2t + 1.
        const std::size_t highest = std::min(states - 1, 2 * t + 1);
        for (std::size_t s = lowest; s <= highest; ++s) {
            // Candidates from the highest state back: a later one replaces only a strictly better score.
            double best = previous[s];
            std::uint8_t step = 0;
            if (s >= 1 && previous[s - 1] > best) {
                best = previous[s - 1];
                step = 1;
            }
            if (may_skip(s) && previous[s - 2] > best) {
                best = previous[s - 2];
                step = 2;
            }
            // The state stays unreachable and its back-pointer stays 0. The walk back starts from
            // a reached state, so it does not pass through here.
            if (best == kUnreachable) continue;
            current[s] = best + rows[t][label(s)];
            back[t * states + s] = step;
        }
        // After the loop `previous` holds the last frame's scores; with a single frame the loop
        // does not run and it still holds the starting ones.
        std::swap(previous, current);
    }
    std::size_t s = states - 1;
    // The path may end on the last token or on the blank after it; on a tie the blank wins, in
    // line with preferring the highest state.
    if (previous[states - 2] > previous[states - 1]) s = states - 2;
    CtcAlignment out;
    out.score = previous[s];

    std::vector<std::size_t> path(frames);
    for (std::size_t t = frames; t-- > 0;) {
        path[t] = s;
        // Row 0 of the back-pointers is all zero, so the last step leaves s unchanged.
        s -= back[t * states + s];
    }
    // The path's states never decrease, so each token's frames are one run.
    out.token_spans.resize(targets.size());
    std::vector<double> probability_sum(targets.size(), 0.0);
    for (std::size_t t = 0; t < frames; ++t) {
        if (path[t] % 2 == 0) continue;
        const std::size_t j = path[t] / 2;
        CtcTokenSpan& span = out.token_spans[j];
        // Runs are told apart by state and not by token, so two equal neighbours get separate
        // spans. The end is exclusive.
        if (t == 0 || path[t - 1] != path[t]) span.start_frame = t;
        span.end_frame = t + 1;
        span.token_id = targets[j];
        probability_sum[j] += std::exp(static_cast<double>(rows[t][targets[j]]));
    }
    for (std::size_t j = 0; j < targets.size(); ++j) {
        CtcTokenSpan& span = out.token_spans[j];
        // Never zero: a skip passes over a blank only, so the path spends at least one frame on
        // every token.
        const auto count = static_cast<double>(span.end_frame - span.start_frame);
        span.probability = static_cast<float>(std::clamp(probability_sum[j] / count, 0.0, 1.0));
    }
    return out;
}

}  // namespace vestral::decoding
