#include "diarization/word_speakers.h"

#include <algorithm>
#include <optional>

#include "common/unicode_trim.h"
#include "decoding/text_join.h"
#include "diarization/turn_index.h"

namespace vestral::diarization {
namespace {

// The speaker of a stretch by the overlap and nearest-turn rules (a tie in overlap to the lower
// speaker); none when no turn is near. Only the speakers of the turns near a stretch are summed and
// cleared again: a word costs no more in a file of many speakers.
class SpeakerFinder {
public:
    SpeakerFinder(std::span<const SpeakerTurn> turns, std::size_t speakers) : index_(turns), overlap_(speakers, 0.0), seen_(speakers, 0) {}

    std::optional<std::uint32_t> operator()(double start, double end) {
        std::optional<std::uint32_t> nearest;
        double nearest_gap = kNearestTurnSeconds;
        // A turn farther than the nearest-turn reach adds no overlap and is never the nearest.
        index_.near(start, end, kNearestTurnSeconds, [&](const SpeakerTurn& t) {
            if (!seen_[t.speaker]) touched_.push_back(t.speaker);
            seen_[t.speaker] = 1;
            overlap_[t.speaker] += std::max(0.0, std::min(end, t.end) - std::max(start, t.start));
            const double gap = std::max({0.0, t.start - end, start - t.end});
            if (gap < nearest_gap || (gap == nearest_gap && !nearest)) {
                nearest_gap = gap;
                nearest = t.speaker;
            }
        });
        std::optional<std::uint32_t> most;
        for (std::uint32_t s : touched_) {
            const double o = overlap_[s];
            if (o > 0 && (!most || o > overlap_[*most] || (o == overlap_[*most] && s < *most))) most = s;
        }
        for (std::uint32_t s : touched_) {
            overlap_[s] = 0.0;
            seen_[s] = 0;
        }
        touched_.clear();
        return most ? most : nearest;
    }

private:
    TurnIndex index_;
    std::vector<double> overlap_;     // per speaker, of the stretch asked about
    std::vector<std::uint8_t> seen_;  // per speaker, whether it is in `touched_`
    std::vector<std::uint32_t> touched_;
};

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
    SpeakerFinder speaker_of(turns, labels.size());
    std::vector<std::optional<std::uint32_t>> speakers;
    for (const auto& segment : segments) {
        if (segment.words.empty()) speakers.push_back(speaker_of(segment.start, segment.end));
        for (const auto& w : segment.words) speakers.push_back(speaker_of(w.start, w.end));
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
