/*
 * Holds the URLs of the latest batch that contained an accepted one and answers pages that ask for
 * them. Start-up arguments and event payloads pass the same filter, and a new batch replaces the
 * stored list whole.
 */
#include "shell/facilities/deep_link_facility.h"

#include "json/reader.h"
#include "json/writer.h"
#include "manifest/url_parts.h"

namespace vestral::platform {

std::vector<std::string> deep_link_urls(const std::vector<std::string>& texts) {
    std::vector<std::string> urls;
    for (const std::string& text : texts) {
        auto url = desktop::parse_absolute_url(text);
        // The text is kept as received, not rebuilt from its parsed parts.
        if (url && url->scheme == kDeepLinkScheme) urls.push_back(text);
    }
    return urls;
}

void CurrentDeepLinkFacility::set_current(const std::vector<std::string>& texts) {
    std::vector<std::string> urls = deep_link_urls(texts);
    // A launch with ordinary arguments must not wipe the earlier link.
    if (urls.empty()) return;
    std::lock_guard lock(mutex_);
    current_ = std::move(urls);
}

void CurrentDeepLinkFacility::set_current_from_event(std::string_view payload_json) {
    auto urls = json::from_text<std::vector<std::string>>(payload_json);
    // A payload that does not read as an array of strings is dropped, and the stored link stays.
    if (urls) set_current(*urls);
}

// Reading does not consume the link: asking twice gives the same answer until another batch
// replaces it.
void CurrentDeepLinkFacility::handle(std::string_view command, manifest::UrlScope, dispatch::Invoke& inv) {
    if (command != "get_current") return reject_text(inv, dispatch::command_not_found_text(inv.command));
    json::Writer w;
    std::lock_guard lock(mutex_);
    if (current_.empty()) {
        w.null();
    } else {
        w.begin_array();
        for (const std::string& url : current_) w.string(url);
        w.end_array();
    }
    inv.responder.resolve_json(w.take());
}

}  // namespace vestral::platform
