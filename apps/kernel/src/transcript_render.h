#pragma once
// A finished transcription in the response format the request named, with its content type.
#include <optional>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "diarization/speaker_matching.h"
#include "history/history_body.h"
#include "subtitle_cues.h"

namespace vestral::kernel {

struct FinishedTranscript {
    std::string text;
    std::optional<std::string> language;
    float duration_seconds = 0;
    std::vector<config::Segment> segments;
    std::vector<std::size_t> invocation_segments;  // per model invocation in turn, how many of the segments it gave
    std::optional<std::string> execution_device;  // the device the run's graphs ran on, from its receipt
    std::optional<history::TimelineQuality> timeline_quality;
    std::vector<SubtitleCue> subtitle_cues;                 // only for a reliable timeline
    std::optional<std::string> timeline_degraded_reason;    // why an alignment left it approximate
    bool diarized = false;                                   // its speakers are the diarization's
    std::vector<diarization::UnnamedSpeaker> unnamed_speakers;  // the diarized speakers no person was matched to
};

struct RenderedTranscript {
    std::string content_type;
    std::string body;
};

RenderedTranscript render_transcript(const FinishedTranscript& transcript, config::ResponseFormat format);

}  // namespace vestral::kernel
