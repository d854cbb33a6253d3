#pragma once
// One HTTPS POST to a provider: redirects never followed, 10 s to connect, 30 s in all, the body
// of a success read up to 512 KiB, every wait watching the request's cancel signal. Failures
// carry fixed texts only: a URL may hold a key, so it never enters a message.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "text_providers/cancel_signal.h"
#include "text_providers/provider_endpoints.h"
#include "text_providers/text_provider_error.h"
#include "updater/http_get.h"

namespace vestral::text_providers {

inline constexpr std::string_view kProviderUserAgent = "Vestral-Desktop/0.1 text-provider";
inline constexpr std::uint64_t kMaxReplyBytes = 524288;

struct ProviderPost {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    // When set, the host name connects only to these (already checked) addresses.
    std::optional<std::vector<IpAddress>> pinned;
    // No proxy at all, neither configured nor from the environment.
    bool direct = false;
    std::optional<std::filesystem::path> ca_file;  // extra trust anchors; only local test servers need it
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds total_timeout{30000};
};

struct ProviderReply {
    int status = 0;
    std::optional<std::string> retry_after;
    std::string body;  // read only for 200..299
};

Outcome<ProviderReply> post_to_provider(const ProviderPost& post, const CancelSignal& signal);

}  // namespace vestral::text_providers
