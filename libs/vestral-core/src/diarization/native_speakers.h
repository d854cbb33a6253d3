#pragma once
// Speakers a recognition model labels itself, one invocation at a time, so that its labels hold
// within an invocation only. The first invocation's labels stand; a later invocation's speaker
// takes the label of the earlier speaker its embedding clusters with (never two of one invocation
// the same), and a fresh label otherwise, which is always so without embeddings. Each of the
// file's speakers keeps what matching it to a person needs: its invocations' embeddings and its
// longest stretch of speech.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/transcript.h"
#include "diarization/speaker_matching.h"

namespace vestral::diarization {

struct InvocationSpeaker {
    std::size_t invocation;
    std::string label;                            // the model's, "SPEAKER_nn"
    std::vector<std::pair<double, double>> spans;  // its segments, in seconds of the file
    double longest_seconds = 0;                   // its longest run of back-to-back segments
    std::optional<std::vector<float>> embedding;  // of the samples of its spans
};

struct HeardSpeakers {
    std::vector<InvocationSpeaker> speakers;  // by invocation, then by first segment
    std::vector<int> of_segment;              // per segment its speaker, -1 when unlabelled
};

// The speakers of the segments, `invocation_segments[i]` of them given by invocation i in turn.
HeardSpeakers invocation_speakers(std::span<const config::Segment> segments, std::span<const std::size_t> invocation_segments);

// Each of one invocation's speakers' speech: the samples of its spans in turn, cut from `audio`, the
// invocation's audio from `from` seconds at `rate` samples a second. All of them hold at most twice
// the audio: a model that repeats a stretch, or hands it to many speakers, gives nothing more to
// embed than overlapping voices would.
std::vector<std::vector<float>> invocation_speech(std::span<const float> audio, double from, double rate, std::span<const InvocationSpeaker> speakers);

struct LinkedSpeakers {
    std::vector<std::string> labels;        // per invocation speaker, its label in the file
    std::vector<SpeakerEvidence> speakers;  // the file's, in order of first appearance
};

// None once `keep_going` says stop (asked as the speakers are assigned to clusters). Only an
// invocation's first 32 speakers with embeddings are linked by them. The file's speakers take the
// heard ones' embeddings, which a long file holds many of, rather than copies.
std::optional<LinkedSpeakers> link_invocation_speakers(std::vector<InvocationSpeaker> heard, double clustering_threshold,
                                                       const std::function<bool()>& keep_going);

}  // namespace vestral::diarization
