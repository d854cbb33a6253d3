/*
 * Matches the search text against records after lowering both with ICU. The query is prepared once
 * and the fields are lowered as the filter reaches them; both sides must go through the same
 * mapping or matches would be lost. Lowering happens in UTF-16, so a text is converted from UTF-8,
 * lowered and converted back, and the comparison is then on UTF-8 bytes.
 */
#include "system_text_history/search_filter.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include "common/unicode_trim.h"

namespace vestral::system_text_history {

namespace {

// Grows the buffer once when the first call reports it too small.
template <class Convert>
std::u16string convert_utf16(Convert convert, std::size_t guess) {
    std::u16string out(guess, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = convert(out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // On overflow ICU reports the full length needed, so the second call fits. The status has
        // to be reset first, as ICU functions return at once when handed a failure.
        out.assign(static_cast<std::size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = convert(out.data(), static_cast<int32_t>(out.size()), &status);
    }
    if (U_FAILURE(status)) return {};
    // Cuts the spare room off, which would otherwise stay in the text as NULs.
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
    if (text.empty()) return {};
    // Malformed bytes become U+FFFD; stored and requested texts are valid UTF-8 already.
    const std::u16string wide = convert_utf16(
        [text](char16_t* out, int32_t capacity, UErrorCode* status) {
            // This ICU function reports the length through a pointer, while u_strToLower returns
            // it; the lambda returns it so that convert_utf16 can drive both.
            int32_t length = 0;
            u_strFromUTF8WithSub(out, capacity, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, status);
            return length;
        },
        text.size());
    // Lowering can lengthen a text, as U+0130 becomes "i" and a combining dot, so the guess of
    // equal size may need the second call.
    const std::u16string lower = convert_utf16(
        [&wide](char16_t* out, int32_t capacity, UErrorCode* status) {
            return u_strToLower(out, capacity, wide.data(), static_cast<int32_t>(wide.size()), "", status);
        },
        wide.size());
    // A UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
    // units, so this buffer is large enough at the first call.
    std::string out(lower.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, lower.data(), static_cast<int32_t>(lower.size()), 0xFFFD,
                       nullptr, &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::expected<std::string, std::string> prepare_search_query(const std::optional<std::string>& search) {
    // An absent search and a blank one both end as the empty query.
    const std::string_view trimmed = search ? trim_unicode_whitespace(*search) : std::string_view();
    if (trimmed.size() > 1024 || trimmed.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("System transcription history search is too large or invalid."));
    }
    return unicode_lowercase(trimmed);
}

std::vector<desktop::SystemTextHistoryRecord> filter_system_text_history_records(
    std::vector<desktop::SystemTextHistoryRecord> records, const std::string& query) {
    // Spares lowering the fields of each record when there is nothing to look for.
    if (query.empty()) return records;
    const auto contains = [&query](const std::string& field) { return unicode_lowercase(field).find(query) != std::string::npos; };
    // A match must lie within one field. The transcript comes last because it can be the longest
    // by far, and the tests stop at the first hit.
    std::erase_if(records, [&contains](const desktop::SystemTextHistoryRecord& r) {
        return !(contains(r.source_name) || contains(r.model) || contains(r.language) || contains(r.text));
    });
    return records;
}

}  // namespace vestral::system_text_history
