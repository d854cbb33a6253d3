#pragma once
// Follows the header lines of one HTTP response as a client library hands them over, so that a
// body whose end could be read two ways is refused instead of read the way the library picks.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vestral {

// A Content-Length value: an optional "+", then one or more decimal digits that fit in 64 bits;
// none for anything else (a minus, spaces, a list).
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Interim (1xx) responses a client skips before the final one; one more fails the request, so a
// peer cannot send them for ever.
inline constexpr int kMaxInterimResponses = 8;

class ResponseFraming {
public:
    // Every response of an exchange (interim ones, redirects) starts again with its status line.
    void header_line(std::string_view line);
    // Content-Length fields that all state the same valid value, or a Transfer-Encoding without
    // any Content-Length, or neither.
    bool unambiguous() const { return !conflict_ && !(length_ && coded_); }
    // The announced Content-Length, when there is one.
    std::optional<std::uint64_t> length() const { return length_; }

private:
    std::optional<std::uint64_t> length_;
    bool coded_ = false;
    bool conflict_ = false;
};

}  // namespace vestral
