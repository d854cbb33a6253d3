/*
 * Fetches a channel's release manifest and turns it into the release offered to the platform in
 * the settings. A checker pairs the settings with the manifest URL, check_for_update downloads the
 * body, and update_from_manifest parses it and picks the entry. When a preview manifest lacks the
 * platform, resolve_channel_update goes through the same steps for stable. Errors are plain texts,
 * and that fallback is decided by their wording.
 */
#include "updater/update_checker.h"

#include <fmt/format.h>

#include "updater/semver.h"

namespace vestral::desktop {

// The stop flag is passed as a raw pointer, so the flag owned by `settings` has to live until the
// transfer is over. Fields not named here keep their defaults, so a caller that wants a chunk
// callback, a body sink or a speed floor sets it on the result.
HttpGetRequest updater_get_request(const UpdaterSettings& settings, std::string url, std::vector<std::string> headers,
                                   std::uint64_t max_body_bytes) {
    return {.url = std::move(url),
            .headers = std::move(headers),
            .user_agent = kDesktopUserAgent,
            .ca_file = settings.ca_file,
            .max_body_bytes = max_body_bytes,
            .on_chunk = {},
            .connect_timeout = settings.connect_timeout,
            .response_timeout = settings.response_timeout,
            .body_timeout = settings.body_timeout,
            .stop = settings.stop.get()};
}

std::expected<UpdateChecker, std::string> build_update_checker(const UpdaterSettings& settings,
                                                               std::string_view channel, ManifestSource source) {
    auto url = update_manifest_url(settings, channel, source);
    if (!url) return std::unexpected(url.error());
    // The checker keeps the address of `settings`, which must outlive it.
    return UpdateChecker{&settings, std::move(*url)};
}

std::expected<Update, std::string> check_for_update(const UpdateChecker& checker) {
    const UpdaterSettings& s = *checker.settings;
    auto body = http_get(updater_get_request(s, checker.endpoint, {"Accept: application/json"}, s.max_manifest_bytes));
    if (!body) {
        // A status means the server answered, and its text alone would not tell which request
        // failed, so the endpoint is added. Transport failures pass through as they are.
        if (body.error().status) {
            return std::unexpected(
                fmt::format("Update manifest request to {} failed with status: {}", checker.endpoint, body.error().text));
        }
        return std::unexpected(body.error().text);
    }
    return update_from_manifest(s, checker.endpoint, *body);
}

std::expected<Update, std::string> update_from_manifest(const UpdaterSettings& s, std::string_view endpoint,
                                                        std::string_view body) {
    auto manifest = json::from_text<ReleaseManifest>(body);
    if (!manifest) {
        return std::unexpected(
            fmt::format("Could not read the update manifest at {}: {}", endpoint, manifest.error().to_string()));
    }
    // Parsed only to refuse a malformed version early; the offer carries the text as the manifest
    // lists it.
    if (!parse_semver(manifest->version)) {
        return std::unexpected(fmt::format("The update manifest at {} lists an invalid version `{}`", endpoint,
                                           manifest->version));
    }
    auto entry = manifest->platforms.find(s.platform);
    if (entry == manifest->platforms.end()) {
        // is_missing_platform_error searches for this wording. Changing it here alone would
        // silently turn off the fallback from preview to stable.
        return std::unexpected(
            fmt::format("the platform `{}` was not found in the response `platforms` object", s.platform));
    }
    return Update{manifest->version, s.current_version, manifest->notes, entry->second.url, entry->second.signature};
}

bool is_missing_platform_error(std::string_view error) {
    return error.find("was not found in the response `platforms` object") != std::string_view::npos ||
           error.find("were found in the response `platforms` object") != std::string_view::npos;
}

std::expected<ResolvedUpdate, std::string> resolve_channel_update(const UpdaterSettings& settings,
                                                                  std::string_view channel, bool accelerated) {
    auto checker = build_update_checker(settings, channel, choose_manifest_source(accelerated, channel));
    if (!checker) return std::unexpected(checker.error());
    auto update = check_for_update(*checker);
    if (update) return ResolvedUpdate{std::move(*update), std::string(channel)};
    // Only a missing platform entry leads to stable. A network, status or parse failure of the
    // preview manifest is returned, so a passing outage does not switch the channel.
    if (channel != "preview" || !is_missing_platform_error(update.error())) return std::unexpected(update.error());
    // A preview manifest that does not serve this platform yet: offer the stable release.
    auto stable = build_update_checker(settings, "stable", choose_manifest_source(accelerated, "stable"));
    if (!stable) return std::unexpected(stable.error());
    auto stable_update = check_for_update(*stable);
    if (!stable_update) return std::unexpected(stable_update.error());
    // The channel is reported as "stable" so that callers go back to the manifest that made the
    // offer, not to the preview one.
    return ResolvedUpdate{std::move(*stable_update), "stable"};
}

}  // namespace vestral::desktop
