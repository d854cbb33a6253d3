#pragma once
// Who speaks when in a file, from a speaker segmenter and a speaker embedder: the audio is read in
// the segmenter's windows, one step apart (every complete window, then one more zero-padded past
// the end when the audio does not end with the last one); each window's frames take the local
// speakers of their most likely powerset class; each local speaker heard alone long enough is
// embedded from those frames' samples; the embeddings are clustered, each window's local speakers
// assigned to distinct clusters, and the clusters' activity and the speaker count carried onto the
// file's frames, where each frame keeps as many of the most active clusters as speakers talk.
// Speakers are labelled SPEAKER_00, SPEAKER_01, … in order of their first turn.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "diarization/embedder_calibration.h"
#include "diarization/speaker_matching.h"
#include "diarization/turns.h"
#include "registry/speaker_embedder.h"
#include "registry/speaker_segmenter.h"

namespace vestral::diarization {

// The file's samples [first, last) at the segmenter's rate, fewer where the audio ends first; the
// calls come in order of `first`.
using AudioStretch = std::function<std::expected<std::vector<float>, std::string>(std::uint64_t first, std::uint64_t last)>;
// Windows done and the windows the file is expected to have; false stops the run as canceled.
using WindowProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

struct DiarizeError {
    // NotFinite: an embedding the embedder gave holds a NaN or an infinity, so the embedder is
    // damaged; `text` then names the voice (voice_heard_at).
    enum class Kind : std::uint8_t { Canceled, Audio, ModelUnavailable, BackendFailed, NotFinite };
    Kind kind;
    std::string text;
};

// How a refusal names a voice: by when it is first heard, as "the voice heard at 12.3 s".
std::string voice_heard_at(double seconds);

struct Diarization {
    std::vector<SpeakerTurn> turns;          // `speaker` indexes `speakers`
    std::vector<SpeakerEvidence> speakers;   // labelled, in order of their first turn
    std::vector<std::string> labels() const;
};

struct DiarizeRun {
    AudioStretch audio;
    std::uint64_t expected_samples = 0;  // for the progress, 0 when unknown
    EmbedderCalibration calibration;
    WindowProgress progress;
    // Asked through the work after the windows (their speakers linked, counted and carried onto
    // the file's frames, then cut into turns), which grows with the file; false stops the run as
    // canceled. Unset: it goes on.
    std::function<bool()> keep_going;
};

std::expected<Diarization, DiarizeError> diarize(registry::SpeakerSegmenter& segmenter, registry::SpeakerEmbedder& embedder, const DiarizeRun& run);

// "SPEAKER_07"
std::string speaker_label(std::size_t index);

}  // namespace vestral::diarization
