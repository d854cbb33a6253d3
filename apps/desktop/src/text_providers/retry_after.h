#pragma once
// The delay a provider asks for in its Retry-After header: seconds or an HTTP date, capped.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vestral::text_providers {

inline constexpr std::chrono::seconds kRetryAfterCap{30};

// None when the header is absent, holds a byte outside tab and 0x20..0x7E, or is unreadable.
std::optional<std::chrono::milliseconds> parse_retry_after(std::optional<std::string_view> header,
                                                           std::chrono::system_clock::time_point now);

// Seconds since the epoch of an HTTP date in one of its three forms (IMF-fixdate, RFC 850, asctime);
// the two-digit year of the RFC 850 form is read against the year of `now`.
std::optional<std::int64_t> parse_http_date(std::string_view text, std::chrono::system_clock::time_point now);

}  // namespace vestral::text_providers
