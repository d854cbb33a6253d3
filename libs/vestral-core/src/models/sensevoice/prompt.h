#pragma once
// The four prompt rows the encoder reads in front of the audio: the language row, two fixed rows
// and the option row; and the language a transcript reports.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::models::sensevoice {

struct SenseVoicePrompt {
    std::string language;  // trimmed, lower-cased; "auto" when none was given
    bool option = true;
    std::array<std::uint32_t, 4> rows{};
    friend bool operator==(const SenseVoicePrompt&, const SenseVoicePrompt&) = default;
};

// The refused (trimmed, lower-cased) value as the error.
std::expected<SenseVoicePrompt, std::string> resolve_sensevoice_prompt(std::optional<std::string_view> language, bool option);

// "language {} is not a language this SenseVoice model supports"
std::string sensevoice_language_refusal(std::string_view language);

// "auto" reports the model's own language tag when it is one of the five; a chosen language is reported as chosen.
std::optional<std::string> sensevoice_result_language(std::string_view resolved, const std::optional<std::string>& language_tag);

}  // namespace vestral::models::sensevoice
