#pragma once
// "plugin:deep-link|get_current" -> the "vestral:" URLs of the latest deep link, or null when
// none arrived. The process arguments give the first; each link the application's deep-link
// facility delivers replaces it.
#include <mutex>
#include <string>
#include <vector>

#include "shell/facilities/facility.h"

namespace vestral::platform {

inline constexpr std::string_view kDeepLinkScheme = "vestral";

// The texts that are absolute "vestral:" URLs, in order.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& texts);

class CurrentDeepLinkFacility final : public Facility {
public:
    explicit CurrentDeepLinkFacility(const std::vector<std::string>& process_args) { set_current(process_args); }
    void handle(std::string_view command, manifest::UrlScope scope, dispatch::Invoke& invoke) override;

    // Keeps the "vestral:" URLs among `texts` as the current link, when there are any.
    void set_current(const std::vector<std::string>& texts);
    // The same for the deep-link event's payload, a JSON array of URLs.
    void set_current_from_event(std::string_view payload_json);

private:
    std::mutex mutex_;
    std::vector<std::string> current_;
};

}  // namespace vestral::platform
