/*
 * Makes, prints and parses the 16-byte id of an attempt. Parsing accepts just the spelling that
 * formatting yields, so an id survives the round trip and each id has one text form.
 */
#include "local_transcribe/request_attempt.h"

#include <algorithm>

#include "common/random_token.h"
#include "common/text.h"

namespace vestral::local_transcribe {

std::expected<RequestAttemptId, std::string> new_request_attempt_id() {
    auto bytes = random_bytes_32();
    if (!bytes) return std::unexpected("Could not allocate a local transcription attempt identity.");
    RequestAttemptId id{};
    // Only the first 16 of the random bytes are kept.
    std::copy_n(bytes->begin(), id.size(), id.begin());
    return id;
}

std::string format_request_attempt_id(const RequestAttemptId& id) { return hex_lower(id); }

std::optional<RequestAttemptId> parse_request_attempt_id(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    // Checked first, because the loop reads up to text[31].
    if (text.size() != 32) return std::nullopt;
    RequestAttemptId id{};
    for (size_t i = 0; i < id.size(); ++i) {
        // For example "a7" gives 10 * 16 + 7 = 167; an upper-case "A7" is refused.
        int hi = digit(text[2 * i]);
        int lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return id;
}

}  // namespace vestral::local_transcribe
