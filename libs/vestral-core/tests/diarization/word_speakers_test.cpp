// Segments given their speakers from turns: words by overlap, the nearest turn or their neighbour,
// segments split where the speaker changes with their text cut before the new speaker's first word.
#include <gtest/gtest.h>

#include <random>

#include "diarization/turn_index.h"
#include "diarization/word_speakers.h"

namespace vestral::diarization::test {
namespace {

using config::Segment;
using config::WordTimestamp;

const std::vector<std::string> kLabels = {"SPEAKER_00", "SPEAKER_01"};

Segment said(std::string text, std::vector<WordTimestamp> words) {
    Segment s;
    s.text = std::move(text);
    s.words = std::move(words);
    s.start = s.words.empty() ? 0 : s.words.front().start;
    s.end = s.words.empty() ? 0 : s.words.back().end;
    return s;
}

std::vector<std::pair<std::string, std::string>> texts_and_speakers(const std::vector<Segment>& segments) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : segments) {
        EXPECT_EQ(s.speaker, s.speaker_label);
        out.emplace_back(s.text, s.speaker_label.value_or("-"));
    }
    return out;
}

TEST(WordSpeakers, ASegmentSplitsWhereItsWordsChangeSpeaker) {
    const std::vector<SpeakerTurn> turns = {{0, 0.0, 2.0}, {1, 2.2, 4.0}, {0, 4.5, 6.0}};
    // "world" overlaps speaker 0 more; "there" lies in the gap after speaker 1's turn, nearer speaker 0's next one.
    const std::vector<Segment> in = {said("Hello, world! Are you there? Yes, again.",
                                          {{"Hello,", 0.1f, 0.5f}, {"world!", 1.8f, 2.3f}, {"Are", 2.4f, 2.6f}, {"you", 2.7f, 2.9f},
                                           {"there?", 4.4f, 4.45f}, {"Yes,", 4.6f, 5.0f}, {"again.", 5.1f, 5.5f}})};
    const std::vector<Segment> out = assign_speakers(in, turns, kLabels);
    EXPECT_EQ(texts_and_speakers(out), (std::vector<std::pair<std::string, std::string>>{
                                           {"Hello, world!", "SPEAKER_00"}, {"Are you", "SPEAKER_01"}, {"there? Yes, again.", "SPEAKER_00"}}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].start, 2.4f);
    EXPECT_EQ(out[1].end, 2.9f);
    EXPECT_EQ(out[1].words.size(), 2u);
}

TEST(WordSpeakers, AWordFarFromEveryTurnTakesItsNeighboursSpeaker) {
    const std::vector<SpeakerTurn> turns = {{1, 3.0, 4.0}};
    // Both words lie more than half a second from the only turn: the first takes the speaker of the
    // word after it.
    const std::vector<Segment> out = assign_speakers({said("far away near", {{"far", 0.0f, 0.2f}, {"away", 0.5f, 1.0f}, {"near", 3.1f, 3.5f}})}, turns, kLabels);
    EXPECT_EQ(texts_and_speakers(out), (std::vector<std::pair<std::string, std::string>>{{"far away near", "SPEAKER_01"}}));
}

TEST(WordSpeakers, SegmentsWithoutWordsGoWholeAndNoTurnsLeaveThemUnlabelled) {
    const std::vector<SpeakerTurn> turns = {{0, 0.0, 1.0}, {1, 1.0, 3.0}};
    Segment a = said("first", {}), b = said("second", {});
    a.start = 0.6f, a.end = 2.0f;  // overlaps speaker 1 more
    b.start = 5.0f, b.end = 6.0f;  // far from both: the segment before it
    EXPECT_EQ(texts_and_speakers(assign_speakers({a, b}, turns, kLabels)),
              (std::vector<std::pair<std::string, std::string>>{{"first", "SPEAKER_01"}, {"second", "SPEAKER_01"}}));
    EXPECT_EQ(texts_and_speakers(assign_speakers({a, b}, {}, kLabels)),
              (std::vector<std::pair<std::string, std::string>>{{"first", "-"}, {"second", "-"}}));
}

TEST(WordSpeakers, TextWhoseWordsItDoesNotHoldIsRebuiltFromTheWords) {
    const std::vector<SpeakerTurn> turns = {{0, 0.0, 1.0}, {1, 1.0, 2.0}};
    const std::vector<Segment> out =
        assign_speakers({said("good morning", {{"GOOD", 0.1f, 0.5f}, {"MORNING", 1.2f, 1.8f}})}, turns, kLabels);
    EXPECT_EQ(texts_and_speakers(out), (std::vector<std::pair<std::string, std::string>>{{"GOOD", "SPEAKER_00"}, {"MORNING", "SPEAKER_01"}}));
    // Words of a script without spaces join without blanks.
    const std::vector<Segment> unspaced = assign_speakers(
        {said("今天好", {{"今", 0.1f, 0.3f}, {"天", 0.4f, 0.6f}, {"很", 1.2f, 1.4f}, {"好", 1.5f, 1.8f}})}, turns, kLabels);
    EXPECT_EQ(texts_and_speakers(unspaced), (std::vector<std::pair<std::string, std::string>>{{"今天", "SPEAKER_00"}, {"很好", "SPEAKER_01"}}));
}

// Per word, every speaker's overlap summed over every turn of the file in order: the plain way,
// slow for a file of many speakers; then the unresolved take their neighbours' speakers.
std::vector<std::optional<std::uint32_t>> plain_speakers(const std::vector<Segment>& segments, const std::vector<SpeakerTurn>& turns,
                                                         std::size_t speakers) {
    std::vector<std::optional<std::uint32_t>> out;
    for (const Segment& segment : segments) {
        const double start = segment.start, end = segment.end;
        std::vector<double> overlap(speakers, 0.0);
        std::optional<std::uint32_t> nearest;
        double nearest_gap = kNearestTurnSeconds;
        for (const SpeakerTurn& t : turns) {
            if (t.start - end > kNearestTurnSeconds || start - t.end > kNearestTurnSeconds) continue;
            overlap[t.speaker] += std::max(0.0, std::min(end, t.end) - std::max(start, t.start));
            const double gap = std::max({0.0, t.start - end, start - t.end});
            if (gap < nearest_gap || (gap == nearest_gap && !nearest)) {
                nearest_gap = gap;
                nearest = t.speaker;
            }
        }
        const auto most = std::ranges::max_element(overlap);
        out.push_back(*most > 0 ? std::optional(static_cast<std::uint32_t>(most - overlap.begin())) : nearest);
    }
    const auto first = std::ranges::find_if(out, [](const auto& s) { return s.has_value(); });
    for (std::optional<std::uint32_t> last = first == out.end() ? std::nullopt : *first; auto& s : out) {
        if (!s) s = last;
        last = s;
    }
    return out;
}

// Random files of many speakers whose times fall on quarter seconds (so that overlaps tie often):
// every word and wordless segment takes the speaker the plain way gives it.
TEST(WordSpeakers, ManySpeakersGiveWhatThePlainWayGives) {
    std::mt19937 rng(11);
    const auto quarter = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo * 4, hi * 4)(rng) / 4.0; };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const std::size_t speakers = 1 + rng() % 60;
        std::vector<SpeakerTurn> turns;
        for (int i = 0; i < 200; ++i) {
            const double start = quarter(0, 100);
            turns.push_back({static_cast<std::uint32_t>(rng() % speakers), start, start + quarter(0, 3)});
        }
        std::ranges::stable_sort(turns, {}, &SpeakerTurn::start);
        std::vector<Segment> segments;
        for (int i = 0; i < 300; ++i) {
            const auto start = static_cast<float>(quarter(-2, 102));
            const auto end = start + static_cast<float>(quarter(0, rng() % 5 == 0 ? 10 : 1));
            Segment s = rng() % 5 == 0 ? said("gone", {}) : said("w", {{"w", start, end}});
            s.start = start;
            s.end = end;
            segments.push_back(std::move(s));
        }
        std::vector<std::string> labels;
        for (std::size_t n = 0; n < speakers; ++n) labels.push_back("S" + std::to_string(n));
        const std::vector<Segment> out = assign_speakers(segments, turns, labels);
        const std::vector<std::optional<std::uint32_t>> want = plain_speakers(segments, turns, speakers);
        ASSERT_EQ(out.size(), want.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].speaker_label, want[i] ? std::optional(labels[*want[i]]) : std::nullopt) << i;
        }
    }
}

// Of a long file's turns a word looks only at those near it, in order, however many there are:
// twelve hours of short turns, and one that lasts the whole file.
TEST(TurnIndex, AWordLooksOnlyAtTheTurnsNearIt) {
    std::vector<SpeakerTurn> turns = {{2, 0.0, 43200.0}};
    for (double at = 0.0; at < 43200.0; at += 0.3) turns.push_back({static_cast<std::uint32_t>(turns.size() % 2), at, at + 0.2});
    std::ranges::stable_sort(turns, {}, &SpeakerTurn::start);
    const TurnIndex index(turns);
    struct Case {
        double start, end;
    };
    for (const Case& c : std::vector<Case>{{21600.0, 21600.4}, {0.0, 0.1}, {43199.0, 43200.0}, {-5.0, -4.0}, {21600.4, 21600.0}}) {
        SCOPED_TRACE(c.start);
        std::vector<const SpeakerTurn*> seen;
        index.near(c.start, c.end, kNearestTurnSeconds, [&](const SpeakerTurn& t) { seen.push_back(&t); });
        std::vector<const SpeakerTurn*> want;
        for (const SpeakerTurn& t : turns) {
            if (t.start - c.end <= kNearestTurnSeconds && c.start - t.end <= kNearestTurnSeconds) want.push_back(&t);
        }
        EXPECT_EQ(seen, want);
        EXPECT_LE(seen.size(), 8u);
    }
}

}  // namespace
}  // namespace vestral::diarization::test
