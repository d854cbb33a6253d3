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
// each word in the part where the middle of its characters falls.
void share_out(std::vector<AlignWindow>& out, double start, double end, std::size_t first, std::size_t count,
               std::span<const decoding::AlignmentWord> words) {
    if (count == 0) return;
    const double length = std::max(0.0, end - start);
    const auto parts = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(length / kWindowCoreSeconds)));
    double characters = 0;
    for (std::size_t i = first; i < first + count; ++i) characters += static_cast<double>(words[i].core.size());
    std::vector<std::size_t> part_count(parts, 0);
    double before = 0;
    for (std::size_t i = first; i < first + count; ++i) {
        const double middle = before + static_cast<double>(words[i].core.size()) / 2;
        before += static_cast<double>(words[i].core.size());
        const auto part = std::min(parts - 1, static_cast<std::size_t>(middle / characters * static_cast<double>(parts)));
        ++part_count[part];
    }
    std::size_t next = first;
    for (std::size_t p = 0; p < parts; ++p) {
        const double from = start + length * static_cast<double>(p) / static_cast<double>(parts);
        const double to = start + length * static_cast<double>(p + 1) / static_cast<double>(parts);
        if (part_count[p] != 0) out.push_back(padded(from, to, next, part_count[p]));
        next += part_count[p];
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
    return out;
}

std::vector<AlignWindow> untimed_windows(double duration, std::span<const decoding::AlignmentWord> words) {
    std::vector<AlignWindow> out;
    share_out(out, 0, duration, 0, words.size(), words);
    return out;
}

}  // namespace vestral::kernel
