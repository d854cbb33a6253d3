#include "timeline_windows.h"

#include <algorithm>
#include <cmath>

namespace vestral::kernel {
namespace {

// The span a window's words may be heard in, without its padding.
constexpr double kWindowCoreSeconds = kMaxWindowSeconds - 2 * kWindowPadSeconds;

AlignWindow padded(double start, double end, std::size_t first, std::size_t count) {
    return {std::max(0.0, start - kWindowPadSeconds), end + kWindowPadSeconds, first, count};
}

// The words [first, first + count) over [start, end] in equal parts of at most the core span,
// each word in the part where the middle of its characters falls. Walked by word, not by part:
// a span of any length costs no more than its words.
void share_out(std::vector<AlignWindow>& out, double start, double end, std::size_t first, std::size_t count,
               std::span<const decoding::AlignmentWord> words) {
    if (count == 0) return;
    const double length = std::max(0.0, end - start);
    const double parts = std::max(1.0, std::ceil(length / kWindowCoreSeconds));
    double characters = 0;
    for (std::size_t i = first; i < first + count; ++i) characters += static_cast<double>(words[i].core.size());
    auto part_of = [&](double before, std::size_t i) {
        const double middle = before + static_cast<double>(words[i].core.size()) / 2;
        return std::min(parts - 1, std::floor(middle / characters * parts));
    };
    double before = 0;
    for (std::size_t i = first; i < first + count;) {
        const double part = part_of(before, i);
        const std::size_t from_word = i;
        // The parts' words run in order: the ones after share this part while their middle stays in it.
        while (i < first + count && part_of(before, i) == part) before += static_cast<double>(words[i++].core.size());
        const double from = start + length * part / parts;
        const double to = start + length * (part + 1) / parts;
        out.push_back(padded(from, to, from_word, i - from_word));
    }
}

}  // namespace

std::vector<AlignWindow> timed_windows(std::span<const TimedSpan> segments, std::span<const std::size_t> first_word,
                                       std::span<const decoding::AlignmentWord> words) {
    std::vector<AlignWindow> out;
    // The group being merged: its span and its words.
    bool open = false;
    double start = 0, end = 0;
    std::size_t first = 0, count = 0;
    auto close = [&] {
        if (open && end - start > kWindowCoreSeconds) {
            share_out(out, start, end, first, count, words);
        } else if (open && count != 0) {
            out.push_back(padded(start, end, first, count));
        }
        open = false;
    };
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const std::size_t words_end = k + 1 < first_word.size() ? first_word[k + 1] : words.size();
        const std::size_t n = words_end - first_word[k];
        const TimedSpan& s = segments[k];
        // Merged while the padded windows touch and the whole stays within one window.
        const bool joins = open && s.start - kWindowPadSeconds <= end + kWindowPadSeconds &&
                           std::max(end, s.end) - start <= kWindowCoreSeconds;
        if (!joins) {
            close();
            open = true;
            start = s.start;
            end = s.end;
            first = first_word[k];
            count = n;
            continue;
        }
        end = std::max(end, s.end);
        count += n;
    }
    close();
    // The audio is let go behind the latest start, and a segment may start inside a long one
    // before it that was shared out (two speakers at once).
    std::stable_sort(out.begin(), out.end(), [](const AlignWindow& a, const AlignWindow& b) { return a.start < b.start; });
    return out;
}

std::vector<AlignWindow> untimed_windows(double duration, std::span<const decoding::AlignmentWord> words) {
    std::vector<AlignWindow> out;
    share_out(out, 0, duration, 0, words.size(), words);
    return out;
}

std::vector<std::size_t> run_starts(std::span<const TimedSpan> segments, std::span<const std::size_t> first_word) {
    std::vector<std::size_t> out;
    double latest_end = 0;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        if (segments[k].start < latest_end) out.push_back(first_word[k]);
        latest_end = std::max(latest_end, segments[k].end);
    }
    return out;
}

void keep_spoken_order(decoding::WordAlignment& placed, std::span<const std::size_t> starts) {
    float until = 0;  // where the last placed word of the run ended
    auto run = starts.begin();
    for (std::size_t i = 0; i < placed.size(); ++i) {
        for (; run != starts.end() && *run <= i; ++run) until = 0;
        auto& span = placed[i];
        if (!span) continue;
        span->start = std::max(span->start, until);
        span->end = std::max(span->end, span->start);
        until = span->end;
    }
}

}  // namespace vestral::kernel
