#pragma once
// curl as the kernel's end-to-end tests run it against a kernel child process: one request, its
// reply's status, head and body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace vestral::kernel::testing {

struct Http {
    unsigned status = 0;  // 0: no reply (refused, timed out or cut)
    std::string head;
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
    json::Value json() const;
};

// `args` go before the URL; the whole exchange is given up after `max_seconds`.
Http curl(std::uint16_t port, std::vector<std::string> args, const std::string& path, int max_seconds = 120);
// The same at any URL.
Http curl_url(std::vector<std::string> args, const std::string& url, int max_seconds = 120);
Http post_json(std::uint16_t port, const std::string& path, const std::string& body);

// The string under `key`, empty when absent or not a string.
std::string text_at(const json::Value& v, std::string_view key);

}  // namespace vestral::kernel::testing
