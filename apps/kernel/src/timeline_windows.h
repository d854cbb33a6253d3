#pragma once
// Where in the audio each run of a transcript's words is aligned: segments with times in windows
// of their span and a second either side, neighbours merged while the window stays within 30 s;
// without times the whole audio in windows of at most 30 s, the words shared out in proportion to
// their lengths as the anchor.
#include <cstddef>
#include <span>
#include <vector>

#include "decoding/alignment_words.h"

namespace vestral::kernel {

struct AlignWindow {
    double start = 0;  // seconds
    double end = 0;
    std::size_t first_word = 0;  // in the transcript's word list
    std::size_t word_count = 0;
    bool operator==(const AlignWindow&) const = default;
};

inline constexpr double kWindowPadSeconds = 1.0;
inline constexpr double kMaxWindowSeconds = 30.0;

// One span per segment; segment k holds the words from `first_word[k]` up to the next one's
// (the last up to the end of `words`). A segment too long for one window is shared out over
// several. Windows without words are left out; the rest come in order of their starts.
struct TimedSpan {
    double start = 0;
    double end = 0;
};
std::vector<AlignWindow> timed_windows(std::span<const TimedSpan> segments, std::span<const std::size_t> first_word,
                                       std::span<const decoding::AlignmentWord> words);

// All of `duration` seconds, every word shared out.
std::vector<AlignWindow> untimed_windows(double duration, std::span<const decoding::AlignmentWord> words);

// The first word of each segment that starts while one before it still runs (two speakers at
// once), in order: its words are not spoken after theirs. Without times (no `segments`) none.
std::vector<std::size_t> run_starts(std::span<const TimedSpan> segments, std::span<const std::size_t> first_word);

// The windows' placements joined in the words' order: neighbouring windows' padding overlaps, so a
// word placed before the end of the placed one ahead of it starts where that one ended. Each of
// `starts` (from run_starts) begins afresh.
void keep_spoken_order(decoding::WordAlignment& placed, std::span<const std::size_t> starts);

}  // namespace vestral::kernel
