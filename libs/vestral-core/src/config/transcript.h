#pragma once
// The transcript shape shared by the engine, the history database and the desktop, the
// response-format names and the execution target preference.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::config {

struct WordTimestamp {
    std::string word;
    float start = 0;
    float end = 0;
    std::optional<float> confidence;
    bool operator==(const WordTimestamp&) const = default;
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
