#pragma once
// One bounded HTTPS GET through libcurl: the body never grows past the announced
// Content-Length nor past the caller's hard cap.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::desktop {

struct HttpGetRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string_view user_agent;
    std::optional<std::filesystem::path> ca_file;
    std::uint64_t max_body_bytes = 0;
    // Called for every received chunk, before it is kept, with the running total.
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> content_length)> on_chunk;
};

struct HttpGetFailure {
    std::optional<int> status;  // set when the server answered outside 200 to 299
    std::string text;           // "503 Service Unavailable" for a status, else the transport failure
};

std::expected<std::string, HttpGetFailure> http_get(const HttpGetRequest& request);

// A Content-Length value: an optional "+" and decimal digits that fit in 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "404 Not Found"; codes without a standard phrase show "<unknown status code>".
std::string status_with_reason(int status);

}  // namespace vestral::desktop
