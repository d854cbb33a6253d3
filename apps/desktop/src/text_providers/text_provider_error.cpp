/*
 * Builds the error values and the shared input checks of the text-provider commands. The
 * constructors pair a stable code with a readable message, and only the rate-limit one adds a
 * retry delay. The checks return an empty Outcome, or the trimmed value, on success and one of
 * those errors otherwise, so callers can pass the error straight on.
 */
#include "text_providers/text_provider_error.h"

#include <fmt/format.h>

#include "common/text.h"

namespace vestral::text_providers {

namespace {

// Compares explicit ranges, so the result does not depend on the locale, and the bytes of a
// non-ASCII UTF-8 letter are refused.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

TextProviderError provider_error(std::string_view code, std::string message) {
    return TextProviderError{std::string(code), std::move(message), std::nullopt};
}

TextProviderError cancelled_error() { return provider_error("cancelled", std::string(kCancelledText)); }

TextProviderError invalid_endpoint_error() { return provider_error("invalid_endpoint", std::string(kInvalidEndpointText)); }

TextProviderError rate_limited_error(std::chrono::nanoseconds delay) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    TextProviderError e = provider_error("rate_limited", "The translation provider is temporarily rate limited.");
    // A negative delay becomes 0; cast directly to unsigned it would turn into an enormous wait.
    e.retry_after_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    return e;
}

TextProviderError transport_error(bool timed_out) {
    return timed_out ? provider_error("timeout", "The text provider request timed out.")
                     : provider_error("network_error", "The text provider request failed.");
}

// With the free endpoint there is no configured key to blame, so the rejection is reported as
// provider_unavailable.
TextProviderError rejected_credential_error(bool official) {
    return official ? provider_error("authentication_failed", "The text provider rejected the configured credential.")
                    : provider_error("provider_unavailable",
                                     "The free translation endpoint rejected this request. Try again later or configure "
                                     "an official API key.");
}

// The label must match exactly, including case.
Outcome<void> check_main_window(std::string_view window_label) {
    if (window_label == "main") return {};
    return std::unexpected(provider_error("forbidden_window", "Text provider commands are available only to the main window."));
}

// The label only names the value in the message. "req-1.a" passes; "req 1" fails on the space.
Outcome<void> validate_text_identifier(std::string_view text, std::string_view label, std::size_t max_bytes) {
    bool ok = !text.empty() && text.size() <= max_bytes;
    for (char c : text) ok = ok && (is_ascii_alnum(c) || c == '.' || c == '_' || c == '-');
    if (ok) return {};
    return std::unexpected(provider_error("invalid_identifier", fmt::format("The {} is invalid.", label)));
}

// Checks the form only, not whether the language exists: "zh-Hans" passes, "pt.BR" fails, since a
// dot is allowed in identifiers but not here.
Outcome<void> validate_language_code(std::string_view text) {
    bool ok = !text.empty() && text.size() <= 32;
    for (char c : text) ok = ok && (is_ascii_alnum(c) || c == '-' || c == '_');
    if (ok) return {};
    return std::unexpected(provider_error("invalid_language", "The language code is invalid."));
}

Outcome<std::string> require_text_value(const std::optional<std::string>& value, std::string_view label) {
    std::string trimmed = value ? trim_ascii(*value) : std::string();
    if (trimmed.empty()) return std::unexpected(provider_error("invalid_profile", fmt::format("{} is required.", label)));
    return trimmed;
}

}  // namespace vestral::text_providers
