// The desktop side of the provider reply fuzz target, built with g++ and instrumented: what a text
// provider answers, the first line its Retry-After header and the rest its body, read as the
// senders read them. What must hold: a delay is asked only by a header of tab and visible ASCII,
// is at most the cap, and is the seconds named (capped; none past 64 bits) or the time until the
// date named (zero for a past date); a date written again from the calendar is the same text; a
// provider's text is non-empty UTF-8 no longer than the body; a refusal is the provider's
// invalid-response error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "text_providers/provider_replies.h"
#include "text_providers/retry_after.h"

namespace {

using namespace vestral;
using namespace vestral::text_providers;

[[noreturn]] void broken() { __builtin_trap(); }

constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

// Whether the value (past blanks and a '+') is all digits, and the seconds they name when they
// fit 64 bits.
std::pair<bool, std::optional<std::uint64_t>> named_seconds(std::string_view header) {
    std::string value = trim_ascii(header);
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return {false, std::nullopt};
    std::uint64_t seconds = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (seconds > (UINT64_MAX - d) / 10) return {true, std::nullopt};
        seconds = seconds * 10 + d;
    }
    return {true, seconds};
}

// The date written again in its own form from the calendar's fields must be the text, past the
// day name, which the reader does not check; a leap second and years below 1000 are not written so.
void check_date(std::string_view text, std::int64_t epoch) {
    if (text.find(":60") != std::string_view::npos) return;
    const std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) broken();
    if (tm.tm_year + 1900 < 1000) return;
    const std::size_t comma = text.find(',');
    const bool rfc850 = comma != std::string_view::npos && comma > 3;
    const char* forms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y", "%a %b %d %H:%M:%S %Y"};
    const std::size_t from = comma == 3 ? 0 : rfc850 ? 1 : 2;
    for (std::size_t i = from; i < (from == 2 ? 4 : from + 1); ++i) {
        char again[64];
        const std::size_t n = std::strftime(again, sizeof again, forms[i], &tm);
        const std::string_view a(again, n);
        if (a.substr(a.find_first_of(", ")) == text.substr(text.find_first_of(", "))) return;
    }
    broken();
}

void check_retry_after(std::string_view header) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
    const auto delay = parse_retry_after(header, now);
    for (char c : header) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) {
            if (delay) broken();
            return;
        }
    }
    if (delay && (delay->count() < 0 || *delay > kRetryAfterCap)) broken();
    if (const auto [number, seconds] = named_seconds(header); number) {
        if (!seconds) {
            if (delay) broken();
        } else if (!delay || *delay != std::chrono::seconds(std::min<std::uint64_t>(*seconds, kRetryAfterCap.count()))) {
            broken();
        }
        return;
    }
    const std::string value = trim_ascii(header);
    const auto date = parse_http_date(value, now);
    if (date.has_value() != delay.has_value()) broken();
    if (!date) return;
    check_date(value, *date);
    const std::int64_t until = *date - kNow;
    const std::int64_t expected = until <= 0 ? 0 : std::min<std::int64_t>(until, kRetryAfterCap.count()) * 1000;
    if (delay->count() != expected) broken();
}

std::uint32_t check_text(const Outcome<std::string>& text, std::string_view body, std::string_view provider) {
    if (!text) {
        if (text.error().code != "invalid_response" || text.error().message != std::string(provider) + " returned an invalid response." ||
            text.error().retry_after_ms) {
            broken();
        }
        return 0;
    }
    if (text->empty() || !is_valid_utf8(*text) || text->size() > body.size()) broken();
    return 1;
}

}  // namespace

extern "C" void vestral_provider_reply_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line = input.find('\n');
    const std::string_view header = input.substr(0, line);
    const std::string_view body = line == std::string_view::npos ? std::string_view() : input.substr(line + 1);
    check_retry_after(header);
    std::uint32_t kinds = check_text(parse_google_response(body, true), body, "Google");
    kinds |= check_text(parse_google_response(body, false), body, "Google") << 1;
    kinds |= check_text(parse_microsoft_response(body), body, "Microsoft") << 2;
    kinds |= check_text(parse_openai_compatible_response(body), body, "OpenAI-compatible") << 3;
    outcomes[0] = kinds;
}
