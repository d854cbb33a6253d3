#include "diarization/word_speakers.h"

#include <algorithm>
#include <optional>

#include "common/unicode_trim.h"
#include "decoding/text_join.h"
#include "diarization/turn_index.h"

namespace vestral::diarization {
namespace {

// The speaker of the stretch [start, end] by the overlap and nearest-turn rules; none when no turn
// is near.
std::optional<std::uint32_t> speaker_of(double start, double end, const TurnIndex& turns, std::size_t speakers) {
    std::vector<double> overlap(speakers, 0.0);
    std::optional<std::uint32_t> nearest;
    double nearest_gap = kNearestTurnSeconds;
    // A turn farther than the nearest-turn reach adds no overlap and is never the nearest.
    turns.near(start, end, kNearestTurnSeconds, [&](const SpeakerTurn& t) {
        overlap[t.speaker] += std::max(0.0, std::min(end, t.end) - std::max(start, t.start));
        const double gap = std::max({0.0, t.start - end, start - t.end});
        if (gap < nearest_gap || (gap == nearest_gap && !nearest)) {
            nearest_gap = gap;
            nearest = t.speaker;
        }
    });
    const auto most = std::ranges::max_element(overlap);
    if (*most > 0) return static_cast<std::uint32_t>(most - overlap.begin());
    return nearest;
}

// Unresolved entries take the one before them, the first resolved one for those at the start.
void fill_from_neighbours(std::vector<std::optional<std::uint32_t>>& speakers) {
    const auto first = std::ranges::find_if(speakers, [](const auto& s) { return s.has_value(); });
    if (first == speakers.end()) return;
    std::optional<std::uint32_t> last = *first;
    for (auto& s : speakers) {
        if (!s) s = last;
        last = s;
    }
}

void label(config::Segment& segment, const std::string& name) {
    segment.speaker = name;
    segment.speaker_label = name;
}

// The segment's text cut before the first word of each part after the first; none when a word is
// not found in it in order.
std::optional<std::vector<std::string>> cut_text(const config::Segment& segment, std::span<const std::size_t> part_starts) {
    const auto offsets = decoding::word_offsets(segment.text, segment.words);
    if (!offsets) return std::nullopt;
    const std::vector<std::size_t>& positions = *offsets;
    std::vector<std::string> out;
    for (std::size_t p = 0; p < part_starts.size(); ++p) {
        const std::size_t from = p == 0 ? 0 : positions[part_starts[p]];
        const std::size_t to = p + 1 < part_starts.size() ? positions[part_starts[p + 1]] : segment.text.size();
        out.emplace_back(trim_unicode_whitespace(std::string_view(segment.text).substr(from, to - from)));
    }
    return out;
}

// Joined as their script writes them: no blank between characters of a script without spaces.
std::string joined_words(std::span<const config::WordTimestamp> words) {
    std::vector<std::string_view> pieces;
    for (const auto& w : words) pieces.push_back(w.word);
    return decoding::join_text_pieces_with_spaces(pieces);
}

}  // namespace

std::vector<config::Segment> assign_speakers(std::vector<config::Segment> segments, std::span<const SpeakerTurn> turns,
                                             std::span<const std::string> labels) {
    if (turns.empty()) return segments;
    // Words (or whole segments without words) in transcript order, and their speakers.
    const TurnIndex index(turns);
    std::vector<std::optional<std::uint32_t>> speakers;
    for (const auto& segment : segments) {
        if (segment.words.empty()) speakers.push_back(speaker_of(segment.start, segment.end, index, labels.size()));
        for (const auto& w : segment.words) speakers.push_back(speaker_of(w.start, w.end, index, labels.size()));
    }
    fill_from_neighbours(speakers);
    std::vector<config::Segment> out;
    std::size_t next = 0;
    for (auto& segment : segments) {
        if (segment.words.empty()) {
            if (const auto s = speakers[next++]) label(segment, labels[*s]);
            out.push_back(std::move(segment));
            continue;
        }
        const std::span<const std::optional<std::uint32_t>> own(speakers.data() + next, segment.words.size());
        next += segment.words.size();
        std::vector<std::size_t> part_starts{0};
        for (std::size_t i = 1; i < own.size(); ++i) {
            if (own[i] != own[i - 1]) part_starts.push_back(i);
        }
        if (part_starts.size() == 1) {
            if (own[0]) label(segment, labels[*own[0]]);
            out.push_back(std::move(segment));
            continue;
        }
        const auto texts = cut_text(segment, part_starts);
        for (std::size_t p = 0; p < part_starts.size(); ++p) {
            const std::size_t from = part_starts[p], to = p + 1 < part_starts.size() ? part_starts[p + 1] : segment.words.size();
            config::Segment part;
            part.words.assign(segment.words.begin() + static_cast<std::ptrdiff_t>(from), segment.words.begin() + static_cast<std::ptrdiff_t>(to));
            part.start = part.words.front().start;
            part.end = part.words.back().end;
            part.text = texts ? (*texts)[p] : joined_words(part.words);
            if (own[from]) label(part, labels[*own[from]]);
            out.push_back(std::move(part));
        }
    }
    return out;
}

}  // namespace vestral::diarization
