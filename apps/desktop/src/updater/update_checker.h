#pragma once
// The update check: fetch one manifest, find this platform's entry, and resolve a channel with
// the preview-to-stable fallback.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/build_settings.h"
#include "updater/http_get.h"
#include "updater/update_manifest.h"

namespace vestral::desktop {

// A release on offer. Every listed release is offered, newer or not; installing decides.
struct Update {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::string download_url;
    std::string signature;
};

// A GET of the updater: its User-Agent, trust anchors, waits and stop, with `max_body_bytes`.
HttpGetRequest updater_get_request(const UpdaterSettings& settings, std::string url, std::vector<std::string> headers,
                                   std::uint64_t max_body_bytes);

struct UpdateChecker {
    const UpdaterSettings* settings = nullptr;
    std::string endpoint;
};

std::expected<UpdateChecker, std::string> build_update_checker(const UpdaterSettings& settings,
                                                               std::string_view channel, ManifestSource source);

std::expected<Update, std::string> check_for_update(const UpdateChecker& checker);

// The release a fetched manifest body offers this platform; `endpoint` names it in errors.
std::expected<Update, std::string> update_from_manifest(const UpdaterSettings& settings, std::string_view endpoint,
                                                        std::string_view body);

bool is_missing_platform_error(std::string_view error);

struct ResolvedUpdate {
    Update update;
    std::string channel;  // the channel whose manifest offered it
};

std::expected<ResolvedUpdate, std::string> resolve_channel_update(const UpdaterSettings& settings,
                                                                  std::string_view channel, bool accelerated);

}  // namespace vestral::desktop
