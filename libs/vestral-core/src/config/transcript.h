#pragma once
// The transcript shape shared by the engine, the history database and the desktop, the
// response-format names and the execution target preference.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace vestral::config {

// Times are single precision. A time that is not finite is still written as a number, so that the
// document reads back: infinities beyond the single-precision range, NaN as zero.
// An infinite time is stored as ±1e39, past f32's range, so a time past the range reads as an
// infinity here, where a plain f32 field refuses it.
struct TranscriptTimeCodec {
    static json::Result<void> from_value(const json::Value& v, float& out);
    static json::Result<void> from_text(json::Reader& r, float& out);
    static void write(json::Writer& w, float v);
};

struct WordTimestamp {
    std::string word;
    float start = 0;
    float end = 0;
    std::optional<float> confidence;
    bool operator==(const WordTimestamp&) const = default;

    static constexpr auto json_record = json::record(
        "WordTimestamp", json::lenient, json::field("word", &WordTimestamp::word),
        json::field("start", &WordTimestamp::start, json::with<TranscriptTimeCodec>),
        json::field("end", &WordTimestamp::end, json::with<TranscriptTimeCodec>),
        json::field("confidence", &WordTimestamp::confidence, json::defaulted(), json::omit_if_absent));
};

struct Segment {
    float start = 0;
    float end = 0;
    std::string text;
    std::optional<std::string> speaker;
    std::optional<std::string> speaker_label;
    std::optional<std::string> speaker_person_id;
    std::optional<std::string> speaker_snapshot_label;
    std::vector<WordTimestamp> words;
    bool operator==(const Segment&) const = default;

    // Speaker keys are written only when set, `words` only when not empty.
    static constexpr auto json_record = json::record(
        "Segment", json::lenient, json::field("start", &Segment::start, json::with<TranscriptTimeCodec>),
        json::field("end", &Segment::end, json::with<TranscriptTimeCodec>), json::field("text", &Segment::text),
        json::field("speaker", &Segment::speaker, json::defaulted(), json::omit_if_absent),
        json::field("speaker_label", &Segment::speaker_label, json::defaulted(), json::omit_if_absent),
        json::field("speaker_person_id", &Segment::speaker_person_id, json::defaulted(), json::omit_if_absent),
        json::field("speaker_snapshot_label", &Segment::speaker_snapshot_label, json::defaulted(),
                    json::omit_if_absent),
        json::field("words", &Segment::words, json::defaulted(), json::omit_if_empty));
};

enum class ResponseFormat : uint8_t { Text, Json, VerboseJson, Srt, Vtt, Markdown };

std::expected<ResponseFormat, std::string> parse_response_format(std::string_view name);
std::string_view response_format_name(ResponseFormat format);

struct ExecutionTarget {
    enum class Kind : uint8_t { Auto, Cpu, Accelerated, Device };
    Kind kind = Kind::Auto;
    std::string device_id;  // set only for Device
    bool operator==(const ExecutionTarget&) const = default;
};

std::expected<ExecutionTarget, std::string> parse_execution_target(std::string_view text);
std::string execution_target_name(const ExecutionTarget& target);

}  // namespace vestral::config
