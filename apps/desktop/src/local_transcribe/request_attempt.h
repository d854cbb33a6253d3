#pragma once
// The identity of one transcription attempt: 16 random bytes, written as 32 lower-case
// hexadecimal digits; the kernel echoes it so a reply can be matched to its request.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::local_transcribe {

using RequestAttemptId = std::array<unsigned char, 16>;

std::expected<RequestAttemptId, std::string> new_request_attempt_id();
std::string format_request_attempt_id(const RequestAttemptId& id);
// Exactly 32 characters 0-9 or a-f.
std::optional<RequestAttemptId> parse_request_attempt_id(std::string_view text);

}  // namespace vestral::local_transcribe
