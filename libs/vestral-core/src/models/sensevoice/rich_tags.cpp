/*
 * Peels the tags off the front of a decoded text, one per turn, and trims what remains; the text
 * view shrinks as tags are taken.
 */
#include "models/sensevoice/rich_tags.h"

#include <cstdint>

#include "common/unicode_trim.h"

namespace vestral::models::sensevoice {
namespace {

std::string_view trim_leading_whitespace(std::string_view text) {
    std::size_t i = 0;
    std::uint32_t cp = 0;
    while (i < text.size()) {
        const std::size_t len = decode_utf8_at(text, i, cp);
        // A length of 0 must end the loop, as i would no longer move.
        if (len == 0 || !is_unicode_whitespace(cp)) break;
        i += len;
    }
    return text.substr(i);
}

}  // namespace

SenseVoiceRichTags split_sensevoice_rich_tags(std::string_view text) {
    SenseVoiceRichTags out;
    std::optional<std::string>* slots[] = {&out.first_tag, &out.second_tag, &out.third_tag, &out.fourth_tag};
    std::size_t taken = 0;
    while (text.size() >= 2 && text.starts_with("<|")) {
        // Starts after the opening mark so that its bar cannot serve twice: '<|>' is no tag. For
        // '<|en|>' close is 4, the tag is en and 6 characters are removed.
        const std::size_t close = text.find("|>", 2);
        if (close == std::string_view::npos) break;
        std::string tag(text.substr(2, close - 2));
        if (taken < std::size(slots)) {
            *slots[taken] = std::move(tag);
        } else {
            out.further_tags.push_back(std::move(tag));
        }
        ++taken;
        text.remove_prefix(close + 2);
    }
    out.text = std::string(trim_leading_whitespace(text));
    return out;
}

}  // namespace vestral::models::sensevoice
