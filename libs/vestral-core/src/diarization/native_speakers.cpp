/*
 * Groups each invocation's labelled segments into speakers, cuts out the samples those speakers
 * spoke, and merges the speakers across invocations through clusters of their embeddings. The
 * first step leaves `embedding` unset and the last reads it, so it has to be filled in between for
 * speakers to be linked. Results are tied together by position: `of_segment` indexes the heard
 * speakers, and `labels` runs parallel to them, so their order must not change between the steps.
 */
#include "diarization/native_speakers.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "diarization/clustering.h"
#include "diarization/diarize.h"
#include "diarization/window_clusters.h"

namespace vestral::diarization {
namespace {

// An invocation's speakers linked by their embeddings, at most: the least-cost assignment that keeps
// them apart costs up to the cube of them, and a minute holds far fewer voices than this. A model
// that splits a voice into hundreds of speakers has the rest taken as new ones, as if unembedded.
constexpr std::uint32_t kMaxLinkedPerInvocation = 32;

// The whole rest of the label must be digits that fit: "SPEAKER_07" gives 7, while "SPEAKER_",
// "SPEAKER_7a" and an overflowing number give none.
std::optional<std::size_t> speaker_number(std::string_view label) {
    constexpr std::string_view kPrefix = "SPEAKER_";
    if (!label.starts_with(kPrefix)) return std::nullopt;
    std::size_t n = 0;
    const char* last = label.data() + label.size();
    const auto [end, ec] = std::from_chars(label.data() + kPrefix.size(), last, n);
    return ec == std::errc() && end == last ? std::optional(n) : std::nullopt;
}

}  // namespace

HeardSpeakers invocation_speakers(std::span<const config::Segment> segments, std::span<const std::size_t> invocation_segments) {
    HeardSpeakers out;
    out.of_segment.assign(segments.size(), -1);
    // Runs on across invocations, since the counts split one continuous list. Segments beyond the
    // sum of the counts keep -1.
    std::size_t s = 0;
    for (std::size_t invocation = 0; invocation < invocation_segments.size(); ++invocation) {
        std::unordered_map<std::string_view, int> speaker_of;  // of this invocation, by label
        std::optional<double> run_start;
        int run_speaker = -1;
        double run_end = 0;
        for (std::size_t n = 0; n < invocation_segments[invocation] && s < segments.size(); ++n, ++s) {
            const config::Segment& segment = segments[s];
            if (!segment.speaker_label) {
                // An unlabelled segment ends the run, so the same speaker on either side of it
                // starts counting afresh.
                run_speaker = -1;
                continue;
            }
            // The size before the push is the index the new speaker will get; a label already seen
            // in this invocation keeps its old index.
            const auto [found, fresh] = speaker_of.try_emplace(*segment.speaker_label, static_cast<int>(out.speakers.size()));
            if (fresh) out.speakers.push_back({invocation, *segment.speaker_label, {}, 0, std::nullopt});
            const int speaker = found->second;
            InvocationSpeaker& h = out.speakers[static_cast<std::size_t>(speaker)];
            out.of_segment[s] = speaker;
            h.spans.emplace_back(segment.start, segment.end);
            // A run goes on while the same speaker's segments follow each other without a gap.
            if (speaker != run_speaker || segment.start > run_end) run_start = segment.start;
            run_speaker = speaker;
            run_end = std::max<double>(segment.end, segment.start);
            // With A at 0–2 and 2–5, B at 5–6 and A at 6–7, A's longest is 5 seconds: B's segment
            // restarts A's run at 6.
            h.longest_seconds = std::max(h.longest_seconds, run_end - *run_start);
        }
    }
    return out;
}

std::vector<std::vector<float>> invocation_speech(std::span<const float> audio, double from, double rate, std::span<const InvocationSpeaker> speakers) {
    std::vector<std::vector<float>> out;
    // One allowance shared by all the speakers in order. Once it is used up, later speakers still
    // get a vector, but an empty one, so the result stays parallel to `speakers`.
    std::size_t room = 2 * audio.size();
    for (const InvocationSpeaker& h : speakers) {
        std::vector<float>& speech = out.emplace_back();
        for (const auto& [start, stop] : h.spans) {
            // Negative offsets are raised to 0 before the cast, because converting a negative
            // double to an unsigned integer is undefined. With `from` 60 and a rate of 16000, a
            // span from 60.5 starts at sample 8000.
            const auto a = std::min(audio.size(), static_cast<std::size_t>(std::max(0.0, (start - from) * rate)));
            // The lower bound `a` makes a span that ends before it starts empty, and keeps `room`
            // from wrapping below zero.
            const auto b = std::clamp(static_cast<std::size_t>(std::max(0.0, (stop - from) * rate)), a, std::min(audio.size(), a + room));
            speech.insert(speech.end(), audio.begin() + static_cast<std::ptrdiff_t>(a), audio.begin() + static_cast<std::ptrdiff_t>(b));
            room -= b - a;
        }
    }
    return out;
}

std::optional<LinkedSpeakers> link_invocation_speakers(std::vector<InvocationSpeaker> heard, double clustering_threshold,
                                                       const std::function<bool()>& keep_going) {
    std::size_t invocations = 0, local = 0;
    std::map<std::size_t, std::uint32_t> local_numbers, linked;  // per invocation, its speakers and those embedded so far
    std::vector<std::uint32_t> local_of;
    std::vector<WindowEmbedding> embedded;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        invocations = std::max(invocations, heard[i].invocation + 1);
        local_of.push_back(local_numbers[heard[i].invocation]++);
        local = std::max<std::size_t>(local, local_of.back() + 1);
        // The count rises only for speakers with an embedding, so unembedded ones use up none of
        // the limit.
        if (heard[i].embedding && linked[heard[i].invocation]++ < kMaxLinkedPerInvocation) {
            embedded.push_back({heard[i].invocation, local_of.back(), unit_vector(*heard[i].embedding)});
        }
    }
    std::vector<std::vector<float>> centroids;
    const auto cluster_of =
        assign_window_speakers(embedded, invocations, static_cast<std::uint32_t>(local), clustering_threshold, centroids, keep_going);
    if (!cluster_of) return std::nullopt;

    LinkedSpeakers out;
    std::unordered_set<std::string> given;  // a long file may have tens of thousands of speakers
    std::map<int, std::size_t> speaker_of_cluster;
    std::size_t next_number = 0;
    // One past the highest number in any heard label, later invocations included, so a fresh label
    // cannot take a number the model used. Heard labels 00 and 01 make the first fresh number 2.
    for (const InvocationSpeaker& h : heard) next_number = std::max(next_number, speaker_number(h.label).value_or(0) + 1);
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const int cluster = (*cluster_of)[heard[i].invocation][local_of[i]];
        std::size_t speaker = out.speakers.size();
        // Cluster -1 means unplaced, not a shared group: each such speaker becomes a new one of
        // the file.
        if (auto found = speaker_of_cluster.find(cluster); cluster >= 0 && found != speaker_of_cluster.end()) {
            speaker = found->second;
        } else {
            // The first invocation's labels stand; a later one's stand when no earlier speaker holds them.
            out.speakers.push_back({given.contains(heard[i].label) ? speaker_label(next_number++) : heard[i].label, {}, 0});
            given.insert(out.speakers.back().label);
            if (cluster >= 0) speaker_of_cluster[cluster] = speaker;
        }
        SpeakerEvidence& e = out.speakers[speaker];
        // Speakers past the linking limit hand over their embeddings too; the limit affects only
        // clustering.
        if (heard[i].embedding) e.embeddings.push_back(std::move(*heard[i].embedding));
        e.longest_alone_seconds = std::max(e.longest_alone_seconds, heard[i].longest_seconds);
        out.labels.push_back(e.label);
    }
    return out;
}

}  // namespace vestral::diarization
