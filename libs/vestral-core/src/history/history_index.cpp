#include "history/history_index.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vestral::history {

namespace {

// SQLite's index folds case by Unicode 6.1, which lacks these letters; ICU folds them to the
// letters they are forms of, and a reader of old texts looks for them so.
std::string old_letter_forms_folded(std::string_view text) {
    constexpr UChar32 kFirstOldForm = 0x1C80;
    constexpr UChar32 kLastOldForm = 0x1C88;
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto size = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < size;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, size, c);
        if (c < kFirstOldForm || c > kLastOldForm) {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            continue;
        }
        std::uint8_t unit[U8_MAX_LENGTH];
        std::int32_t length = 0;
        U8_APPEND_UNSAFE(unit, length, u_foldCase(c, U_FOLD_CASE_DEFAULT));
        out.append(reinterpret_cast<const char*>(unit), static_cast<std::size_t>(length));
    }
    return out;
}

}  // namespace

// The trigram tokenizer stops at a NUL, so one would hide the rest of the transcript from
// search; a search never holds a NUL, so indexing it as a space loses no match.
std::string search_text(std::string_view model, std::string_view source_name, std::string_view text) {
    std::string out;
    out.reserve(model.size() + source_name.size() + text.size() + 2);
    out.append(model).append(" ").append(source_name).append(" ").append(text);
    std::ranges::replace(out, '\0', ' ');
    return old_letter_forms_folded(out);
}

}  // namespace vestral::history
