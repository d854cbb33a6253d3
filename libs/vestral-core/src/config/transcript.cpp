/*
 * Converts response formats and execution targets between their names and their typed values.
 * Formats go through one table in both directions, while targets are parsed by keyword first and
 * otherwise taken as a device id. Parse failures come back as complete messages for the user.
 */
#include "config/transcript.h"

#include <array>

#include "common/unicode_trim.h"

namespace vestral::config {

namespace {

struct FormatName {
    ResponseFormat format;
    std::string_view name;
};

constexpr std::array<FormatName, 6> kFormats = {{
    {ResponseFormat::Text, "text"},
    {ResponseFormat::Json, "json"},
    {ResponseFormat::VerboseJson, "verbose_json"},
    {ResponseFormat::Srt, "srt"},
    {ResponseFormat::Vtt, "vtt"},
    {ResponseFormat::Markdown, "markdown"},
}};

}  // namespace

std::expected<ResponseFormat, std::string> parse_response_format(std::string_view name) {
    for (const auto& f : kFormats) {
        // The match is exact, with no trimming or case folding, so "JSON" is refused.
        if (f.name == name) return f.format;
    }
    // The message lists the names in the order users are most likely to want them.
    return std::unexpected("Unsupported response format '" + std::string(name) +
                           "'. Use one of: text, json, srt, vtt, verbose_json, markdown.");
}

std::string_view response_format_name(ResponseFormat format) {
    for (const auto& f : kFormats) {
        if (f.format == format) return f.name;
    }
    // Reached only by a value outside the enum, as the table covers every format.
    return "text";
}

std::expected<ExecutionTarget, std::string> parse_execution_target(std::string_view text) {
    std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return std::unexpected(std::string("execution_target must not be empty"));
    // The keywords are tested before the id rule because "cpu" would also pass as an id.
    if (trimmed == "auto") return ExecutionTarget{ExecutionTarget::Kind::Auto, {}};
    if (trimmed == "cpu") return ExecutionTarget{ExecutionTarget::Kind::Cpu, {}};
    if (trimmed == "accelerated") return ExecutionTarget{ExecutionTarget::Kind::Accelerated, {}};
    for (char c : trimmed) {
        auto b = static_cast<unsigned char>(c);
        // An id is printable ASCII without spaces or slashes: "gpu-0" is accepted, "gpu 0" is not.
        if (b < 0x21 || b > 0x7E || c == '/' || c == '\\') {
            return std::unexpected("Unsupported execution_target '" + std::string(trimmed) +
                                   "'. Use auto, cpu, accelerated, or a physical GPU id from GET /v1/devices.");
        }
    }
    return ExecutionTarget{ExecutionTarget::Kind::Device, std::string(trimmed)};
}

// Gives back text that parse_execution_target reads as the same target, for any target that it
// produced.
std::string execution_target_name(const ExecutionTarget& target) {
    switch (target.kind) {
        case ExecutionTarget::Kind::Auto: return "auto";
        case ExecutionTarget::Kind::Cpu: return "cpu";
        case ExecutionTarget::Kind::Accelerated: return "accelerated";
        case ExecutionTarget::Kind::Device: return target.device_id;
    }
    return "auto";
}

}  // namespace vestral::config
