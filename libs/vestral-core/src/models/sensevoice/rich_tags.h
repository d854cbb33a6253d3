#pragma once
// A decoded SenseVoice text opens with its tags (language, emotion, event, text normalisation);
// the split hands the language on and drops the rest. The join trim serves the streaming driver.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::models::sensevoice {

struct SenseVoiceRichTags {
    std::vector<std::string> further_tags;
    std::optional<std::string> first_tag;  // the language tag
    std::optional<std::string> second_tag;
    std::optional<std::string> third_tag;
    std::optional<std::string> fourth_tag;
    std::string text;  // after the tags, leading white space removed
    friend bool operator==(const SenseVoiceRichTags&, const SenseVoiceRichTags&) = default;
};

// Takes only "<|...|>" tags at the very start; an unterminated tag stays in the text.
SenseVoiceRichTags split_sensevoice_rich_tags(std::string_view text);

}  // namespace vestral::models::sensevoice
