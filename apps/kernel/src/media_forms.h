#pragma once
// The multipart forms of the media endpoints, checked field by field: every field known, no
// single field repeated, texts in UTF-8, and each value of the form the desktop application
// and its front end send.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/transcript.h"
#include "multipart_reader.h"

namespace vestral::kernel {

struct MediaFile {
    std::string name;
    std::string_view bytes;
};

struct TranscriptionForm {
    MediaFile file;
    std::string model;
    config::ResponseFormat response_format = config::ResponseFormat::Json;
    std::optional<uint16_t> inference_threads;
    std::optional<std::string> execution_target;
    std::optional<std::string> language;
    std::optional<bool> diarize;
    std::vector<std::string> timestamp_granularities;
    std::optional<std::string> timeline_precision;
    std::vector<std::string> hotwords;
    std::optional<float> hotword_boost;
    std::optional<std::string> transcription_id;
};

struct PreciseTimelineForm {
    MediaFile file;
    std::string_view transcript_json;  // into the request, as the file is: it may be as large as the upload
    std::optional<std::string> language;
    std::optional<std::string> execution_target;
    std::optional<bool> word_timestamps;  // response_format is verbose_json or absent: the reply's only format
};

struct VoiceInterval {
    double start = 0;
    double end = 0;
};

struct VoiceIdSampleForm {
    MediaFile source_audio;
    std::vector<VoiceInterval> intervals;
    std::string sample_label;
    std::string notice_version;
    std::string capture_method;
    std::string device_class;
    std::string input_route;
    // Into the request, as the audio is: the route checks them (a new person's only), and until
    // then either may be as large as the upload.
    std::optional<std::string_view> display_name;
    std::optional<std::string_view> color_preference;
    std::optional<std::string> environment_hint;
};

std::expected<TranscriptionForm, std::string> read_transcription_form(const std::vector<FormPart>& parts);
std::expected<PreciseTimelineForm, std::string> read_precise_timeline_form(const std::vector<FormPart>& parts);
std::expected<VoiceIdSampleForm, std::string> read_voice_id_sample_form(const std::vector<FormPart>& parts);
// The recorded-sample form of the library routes: its `wav` file as the source audio, no intervals.
std::expected<VoiceIdSampleForm, std::string> read_voice_id_wav_form(const std::vector<FormPart>& parts);

// Ids the client files a transcription under: 1 to 128 ASCII letters, digits, '-' or '_'.
bool is_valid_transcription_id(std::string_view id);

}  // namespace vestral::kernel
