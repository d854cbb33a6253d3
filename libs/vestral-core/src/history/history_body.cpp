/*
 * Reads and writes the stored transcript body, and derives the format list and the short preview
 * from transcript data.
 */
#include "history/history_body.h"

#include "common/unicode_trim.h"

namespace vestral::history {

PersistedTranscriptBody decode_persisted_body(const std::optional<std::string>& segments_json) {
    if (!segments_json) return {};
    // The full body is tried before the bare segment array; text that fits neither falls through
    // to an empty body.
    if (auto body = json::from_text<PersistedTranscriptBody>(*segments_json)) return std::move(*body);
    if (auto segments = json::from_text<std::vector<config::Segment>>(*segments_json)) {
        PersistedTranscriptBody body;
        body.segments = std::move(*segments);
        return body;
    }
    return {};
}

std::string encode_persisted_body(const PersistedTranscriptBody& body) { return json::to_text(body); }

std::vector<std::string> derive_history_formats(bool has_timed_segments) {
    if (has_timed_segments) return {"json", "markdown", "srt", "text", "vtt"};
    return {"json", "markdown", "text"};
}

std::string history_preview(std::string_view text) {
    constexpr std::size_t kMaxScalars = 160;
    std::string out;
    std::size_t scalars = 0;
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size() && scalars < kMaxScalars;) {
        uint32_t cp = 0;
        std::size_t len = decode_utf8_at(text, i, cp);
        const bool space = len != 0 && is_unicode_whitespace(cp);
        if (len == 0) len = 1;  // a stray byte counts as one character
        if (space) {
            // Remembered, not written, so leading and trailing whitespace leave no space behind.
            pending_space = !out.empty();
        } else {
            if (pending_space) {
                out.push_back(' ');
                pending_space = false;
                // The joining space counts toward the limit: after 159 characters it is the 160th,
                // and without this break the next character would be the 161st.
                if (++scalars == kMaxScalars) break;
            }
            out.append(text.substr(i, len));
            ++scalars;
        }
        i += len;
    }
    return out;
}

}  // namespace vestral::history
