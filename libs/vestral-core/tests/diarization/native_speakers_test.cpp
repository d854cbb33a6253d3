// The speakers a model labels per invocation: gathered from the segments, linked across
// invocations by their embeddings, fresh labels where nothing links them.
#include <gtest/gtest.h>

#include <cmath>

#include "diarization/diarize.h"
#include "diarization/native_speakers.h"
#include "on_own_thread.h"

namespace vestral::diarization::test {
namespace {

// The label fills two fields of the segment and the text is a constant "x", so segments differ
// only in their times and label. std::nullopt makes a segment without a speaker.
config::Segment segment(float start, float end, std::optional<std::string> label) { return {start, end, "x", label, label, {}, {}, {}}; }

TEST(NativeSpeakers, EachInvocationsSpeakersAreGatheredWithTheirLongestRun) {
    const std::vector<config::Segment> segments = {
        segment(0, 1, "SPEAKER_01"), segment(1, 2.5, "SPEAKER_01"),  // back to back: one run of 2.5 s
        segment(3, 4, "SPEAKER_02"), segment(4, 5, "SPEAKER_01"),    // another speaker between breaks the run
        segment(5.5, 6, std::nullopt),                               // no label
        segment(60, 61, "SPEAKER_01"), segment(61.5, 63, "SPEAKER_01"),  // a gap breaks it too
    };
    // {5, 2} says how many consecutive segments each invocation gave: the first five belong to
    // invocation 0, the last two to invocation 1. The counts add up to the seven segments above.
    const HeardSpeakers heard = invocation_speakers(segments, std::vector<std::size_t>{5, 2});
    ASSERT_EQ(heard.speakers.size(), 3u);
    // Speakers are numbered through the whole file in the order they are first heard, and -1 marks
    // a segment without a label. SPEAKER_01 of the second invocation is number 2, not 0: the same
    // label in two invocations is not taken for the same voice at this step.
    EXPECT_EQ(heard.of_segment, (std::vector<int>{0, 0, 1, 0, -1, 2, 2}));
    struct Expected {
        std::size_t invocation;
        std::string label;
        std::size_t spans;
        double longest;
    };
    // Spans stay one per segment even where they join into a run: the first speaker has 3 spans,
    // and its longest run is 0 to 2.5 s, made of two of them. In the second invocation the half
    // second from 61 to 61.5 s parts the spans, so the longest is 1.5 s and not 2.5.
    const std::vector<Expected> expected = {{0, "SPEAKER_01", 3, 2.5}, {0, "SPEAKER_02", 1, 1.0}, {1, "SPEAKER_01", 2, 1.5}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(heard.speakers[i].invocation, expected[i].invocation);
        EXPECT_EQ(heard.speakers[i].label, expected[i].label);
        EXPECT_EQ(heard.speakers[i].spans.size(), expected[i].spans);
        EXPECT_DOUBLE_EQ(heard.speakers[i].longest_seconds, expected[i].longest);
    }
    EXPECT_EQ(heard.speakers[2].spans.front(), (std::pair<double, double>{60, 61}));
}

// Ten samples a second, each its own index, from 2 s into the file: a speaker's speech is its spans'
// samples in turn, and all of them together at most twice the invocation's audio.
TEST(NativeSpeakers, AnInvocationsSpeechIsItsSpansAtMostTwiceOver) {
    // 40 samples at 10 a second from 2 s cover 2 to 6 s, so a time t falls on index (t - 2) * 10,
    // and the cap on all speech together is 80 samples.
    std::vector<float> audio(40);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = float(i);
    const auto samples = [](std::size_t a, std::size_t b) {
        std::vector<float> out;
        for (std::size_t i = a; i < b; ++i) out.push_back(float(i));
        return out;
    };
    const auto concat = [](std::vector<float> a, const std::vector<float>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto spoken = [](std::vector<std::pair<double, double>> spans) { return InvocationSpeaker{0, "SPEAKER_00", std::move(spans), 0, {}}; };
    struct Case {
        const char* what;
        std::vector<InvocationSpeaker> speakers;
        std::vector<std::vector<float>> speech;
    };
    // In the first case {5, 7} would be samples 30 to 50 and is cut at 40, the end of the audio.
    // In the second, two of the three 40-sample spans use up the 80, leaving nothing for the other
    // speaker. In the third, 30 + 30 leaves 20, so the third speaker's span is cut short and the
    // fourth gets an empty entry, which keeps the result in step with the speakers.
    const std::vector<Case> cases = {
        {"turns in order, one past the end",
         {spoken({{2, 3}, {4.5, 5}}), spoken({{3, 4.5}, {5, 7}})},
         {concat(samples(0, 10), samples(25, 30)), concat(samples(10, 25), samples(30, 40))}},
        {"a stretch said over and over",
         {spoken({{2, 6}, {2, 6}, {2, 6}}), spoken({{3, 4}})},
         {concat(samples(0, 40), samples(0, 40)), {}}},
        {"one stretch handed to many speakers",
         {spoken({{2, 5}}), spoken({{2, 5}}), spoken({{2, 5}}), spoken({{2, 5}})},
         {samples(0, 30), samples(0, 30), samples(0, 20), {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(invocation_speech(audio, 2, 10, c.speakers), c.speech);
    }
}

// Passing {} for the embedding gives an empty optional, a speaker that was not embedded, rather
// than an embedding of width zero. The spans stay empty, since linking is tested here on labels,
// embeddings and the longest run.
InvocationSpeaker heard(std::size_t invocation, std::string label, std::optional<std::vector<float>> embedding, double longest = 3) {
    return {invocation, std::move(label), {}, longest, std::move(embedding)};
}

TEST(NativeSpeakers, LaterInvocationsTakeTheLabelOfTheVoiceTheyClusterWith) {
    constexpr double kThreshold = 0.5;
    const std::vector<float> ann = {1, 0}, bo = {0, 1};
    struct Case {
        const char* what;
        std::vector<InvocationSpeaker> speakers;
        std::vector<std::string> labels;
    };
    // Where two of one invocation are near Ann, {1, 0.05} is the closer and takes SPEAKER_01. The
    // other cannot join it, finds its own label held, and gets SPEAKER_03 because the model
    // already gave SPEAKER_02. A fresh label counts on from the highest the model gave anywhere,
    // not from the first gap: with SPEAKER_01 and SPEAKER_03 given, the new voice becomes
    // SPEAKER_04 although nobody holds SPEAKER_02.
    const std::vector<Case> cases = {
        {"without embeddings every later speaker is new",
         {heard(0, "SPEAKER_01", {}), heard(0, "SPEAKER_02", {}), heard(1, "SPEAKER_01", {}), heard(2, "SPEAKER_01", {})},
         {"SPEAKER_01", "SPEAKER_02", "SPEAKER_03", "SPEAKER_04"}},
        {"the second voice again, under the model's first label",
         {heard(0, "SPEAKER_01", ann), heard(0, "SPEAKER_02", bo), heard(1, "SPEAKER_01", bo)},
         {"SPEAKER_01", "SPEAKER_02", "SPEAKER_02"}},
        {"both voices again, the other way round",
         {heard(0, "SPEAKER_01", ann), heard(0, "SPEAKER_02", bo), heard(1, "SPEAKER_01", bo), heard(1, "SPEAKER_02", ann)},
         {"SPEAKER_01", "SPEAKER_02", "SPEAKER_02", "SPEAKER_01"}},
        {"two of one invocation near one voice are not made one",
         {heard(0, "SPEAKER_01", ann), heard(1, "SPEAKER_01", std::vector<float>{1, 0.3f}), heard(1, "SPEAKER_02", std::vector<float>{1, 0.05f})},
         {"SPEAKER_01", "SPEAKER_03", "SPEAKER_01"}},
        {"a new voice later keeps a label no one holds",
         {heard(0, "SPEAKER_01", ann), heard(1, "SPEAKER_02", bo), heard(1, "SPEAKER_01", ann)},
         {"SPEAKER_01", "SPEAKER_02", "SPEAKER_01"}},
        {"and a fresh one above every label the model gave when its own is held",
         {heard(0, "SPEAKER_01", ann), heard(1, "SPEAKER_01", bo), heard(1, "SPEAKER_03", ann)},
         {"SPEAKER_01", "SPEAKER_04", "SPEAKER_01"}},
        {"a later speaker too short to embed is new",
         {heard(0, "SPEAKER_01", ann), heard(1, "SPEAKER_01", {})},
         {"SPEAKER_01", "SPEAKER_02"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LinkedSpeakers linked = *link_invocation_speakers(c.speakers, kThreshold, [] { return true; });
        EXPECT_EQ(linked.labels, c.labels);
    }
}

// A later speaker the embedder gave NaN for links with nobody, and the linking ends.
TEST(NativeSpeakers, ASpeakerEmbeddedAsNotANumberLinksWithNobody) {
    // The outer two share a voice, so the third must still reach the first past the NaN one
    // between them. The middle one's own label is held, so it becomes SPEAKER_02.
    const std::vector<InvocationSpeaker> speakers = {heard(0, "SPEAKER_01", std::vector<float>{1, 0}), heard(1, "SPEAKER_01", std::vector<float>{NAN, 1}),
                                                     heard(2, "SPEAKER_01", std::vector<float>{1, 0})};
    // Every ordered comparison with NaN is false, which can keep a loop from reaching its end
    // condition. The separate thread turns such a hang into a failed assertion instead of a stuck
    // test run.
    auto linked = vestral::testing::on_own_thread([&] { return link_invocation_speakers(speakers, 0.5, [] { return true; })->labels; });
    ASSERT_TRUE(linked) << "the linking never ended";
    EXPECT_EQ(*linked, (std::vector<std::string>{"SPEAKER_01", "SPEAKER_02", "SPEAKER_01"}));
}

// A model that hears a minute as dozens of speakers: an invocation's first 32 with embeddings are
// linked by them, the ones after are new speakers, as unembedded ones are.
TEST(NativeSpeakers, AnInvocationsSpeakersPastThirtyTwoAreNew) {
    // Two more than the 32 that are linked, so both sides of the limit are seen. Each voice is 1
    // in a place of its own, at right angles to all the others and identical in both invocations.
    constexpr std::size_t kVoices = 34;
    std::vector<InvocationSpeaker> speakers;
    for (std::size_t invocation = 0; invocation < 2; ++invocation) {
        for (std::size_t v = 0; v < kVoices; ++v) {
            std::vector<float> voice(kVoices, 0.0f);
            voice[v] = 1;
            speakers.push_back(heard(invocation, speaker_label(v), voice));
        }
    }
    const LinkedSpeakers linked = *link_invocation_speakers(speakers, 0.5, [] { return true; });
    ASSERT_EQ(linked.labels.size(), 2 * kVoices);
    for (std::size_t v = 0; v < kVoices; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(linked.labels[v], speaker_label(v));
        // Voices 32 and 33 match their first-invocation selves exactly and are still new. The
        // model's labels run up to number 33, so they get 34 and 35: for v = 32, 34 + 32 - 32 =
        // 34.
        EXPECT_EQ(linked.labels[kVoices + v], v < 32 ? speaker_label(v) : speaker_label(kVoices + v - 32));
    }
}

TEST(NativeSpeakers, ALinkedSpeakersEvidenceIsAllItsInvocations) {
    const std::vector<float> ann = {1, 0}, bo = {0, 1};
    // {0.1, 1} lies close to Bo, so the later SPEAKER_01 joins SPEAKER_02. Three heard speakers
    // become two in the file.
    const LinkedSpeakers linked = *link_invocation_speakers(
        std::vector{heard(0, "SPEAKER_01", ann, 1.5), heard(0, "SPEAKER_02", bo, 4), heard(1, "SPEAKER_01", std::vector<float>{0.1f, 1}, 2.5)}, 0.5,
        [] { return true; });
    ASSERT_EQ(linked.speakers.size(), 2u);
    EXPECT_EQ(linked.speakers[0].label, "SPEAKER_01");
    EXPECT_EQ(linked.speakers[0].embeddings, std::vector<std::vector<float>>{ann});
    EXPECT_EQ(linked.speakers[0].longest_alone_seconds, 1.5);
    EXPECT_EQ(linked.speakers[1].label, "SPEAKER_02");
    EXPECT_EQ(linked.speakers[1].embeddings.size(), 2u);
    // The longest stretch is the larger of 4 and 2.5, not their sum: speech of two invocations is
    // not one continuous run.
    EXPECT_EQ(linked.speakers[1].longest_alone_seconds, 4);
}

// A long file's invocation speakers hold many embeddings: the file's speakers take them rather
// than hold copies beside them.
TEST(NativeSpeakers, TheFilesSpeakersTakeTheHeardEmbeddings) {
    std::vector<InvocationSpeaker> speakers = {heard(0, "SPEAKER_01", std::vector<float>{1, 0}), heard(1, "SPEAKER_01", std::vector<float>{0.9f, 0.1f})};
    // The buffer addresses have to be read before the move below, after which the speakers no
    // longer hold their embeddings. Moving a vector hands over its buffer, so equal addresses at
    // the end show that no embedding was copied on the way.
    const std::vector<const float*> held = {speakers[0].embedding->data(), speakers[1].embedding->data()};
    const LinkedSpeakers linked = *link_invocation_speakers(std::move(speakers), 0.5, [] { return true; });
    ASSERT_EQ(linked.speakers.size(), 1u);
    ASSERT_EQ(linked.speakers[0].embeddings.size(), 2u);
    EXPECT_EQ(linked.speakers[0].embeddings[0].data(), held[0]);
    EXPECT_EQ(linked.speakers[0].embeddings[1].data(), held[1]);
}

}  // namespace
}  // namespace vestral::diarization::test
