#pragma once
// The one failure value of the text providers, its constructors and the small checks every
// text-provider command shares. Codes and texts are the front end's vocabulary.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace vestral::text_providers {

struct TextProviderError {
    std::string code;
    std::string message;
    std::optional<std::uint64_t> retry_after_ms;  // only for rate_limited
    bool operator==(const TextProviderError&) const = default;

    static constexpr auto json_record =
        json::record("TextProviderError", json::lenient, json::field("code", &TextProviderError::code),
                     json::field("message", &TextProviderError::message),
                     json::field("retryAfterMs", &TextProviderError::retry_after_ms));
};

template <class T>
using Outcome = std::expected<T, TextProviderError>;

TextProviderError provider_error(std::string_view code, std::string message);

inline constexpr std::string_view kCancelledText = "The text transformation was cancelled.";
inline constexpr std::string_view kInvalidEndpointText =
    "The provider endpoint must be a public HTTPS URL. Loopback HTTP is allowed only in development builds.";

TextProviderError cancelled_error();
TextProviderError invalid_endpoint_error();
// Milliseconds of the delay, saturating.
TextProviderError rate_limited_error(std::chrono::nanoseconds delay);
TextProviderError transport_error(bool timed_out);
TextProviderError rejected_credential_error(bool official);

Outcome<void> check_main_window(std::string_view window_label);
// 1 to max_bytes of ASCII letters, digits, '.', '_' and '-'.
Outcome<void> validate_text_identifier(std::string_view text, std::string_view label, std::size_t max_bytes);
// 1 to 32 bytes of ASCII letters, digits, '-' and '_'.
Outcome<void> validate_language_code(std::string_view text);
// The trimmed value; absent or blank is "{label} is required.".
Outcome<std::string> require_text_value(const std::optional<std::string>& value, std::string_view label);

}  // namespace vestral::text_providers
