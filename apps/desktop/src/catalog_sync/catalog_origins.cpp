/*
 * Decides which URLs a catalog location is fetched from and in what order. A location is rewritten
 * onto both origins; if the results differ it names the published catalog, and the endpoint
 * override or the region preference then picks one URL or orders two. The region comes from an
 * explicit variable first, then from the locale variables and the time zone. Catalog and manifest
 * go through the same rules and are joined by index into pairs.
 */
#include "catalog_sync/catalog_origins.h"

#include <algorithm>
#include <array>

#include "catalog/catalog_resolution.h"
#include "catalog/catalog_signature.h"
#include "common/env.h"
#include "common/text.h"
#include "common/unicode_trim.h"

namespace vestral::catalog_sync {

namespace {

// A variable that is not valid UTF-8 counts as unset.
std::optional<std::string> unicode_env(const char* name) {
    auto value = env_var(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

// Gives at least one piece, even for empty text, and keeps empty pieces: "zh__cn" gives "zh", ""
// and "cn". The pieces are views, so the text must outlive them unchanged.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
        const std::size_t next = text.find(separator, at);
        pieces.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) return pieces;
        at = next + 1;
    }
}

// "zh_CN.UTF-8" is cut to "zh_cn" and matches by its region, "zh-Hans-SG" matches by "hans", and
// plain "zh" matches too; "zh_TW" does not.
bool locale_names_simplified_chinese(std::string value) {
    value = to_ascii_lower(value);
    value = value.substr(0, value.find_first_of(".@"));
    std::replace(value.begin(), value.end(), '-', '_');
    const auto pieces = split(value, '_');
    if (pieces[0] != "zh") return false;
    if (pieces.size() < 2) return true;
    const std::string_view region = pieces[1];
    return region.empty() || region == "cn" || (region.size() >= 4 && region.starts_with("hans"));
}

bool zone_is_chinese(std::string value) {
    value = to_ascii_lower(value);
    std::replace(value.begin(), value.end(), '\\', '/');
    static constexpr std::array<std::string_view, 7> kZones = {"asia/shanghai", "asia/chongqing", "asia/harbin",
                                                               "asia/urumqi",   "asia/hong_kong", "asia/macau",
                                                               "prc"};
    // Matching the end as well as "/zone" inside the value accepts a full path such as
    // "/usr/share/zoneinfo/Asia/Shanghai".
    return std::any_of(kZones.begin(), kZones.end(), [&](std::string_view zone) {
        return value.ends_with(zone) || value.find("/" + std::string(zone)) != std::string::npos;
    });
}

}  // namespace

bool is_https_location(std::string_view location) { return location.size() > 7 && location.starts_with("https://"); }

std::string rewrite_catalog_url(const catalog::CatalogTrust& trust, std::string_view url, std::string_view origin) {
    if (url.empty()) return {};
    if (url.starts_with(trust.default_origin)) {
        return std::string(origin) + std::string(url.substr(trust.default_origin.size()));
    }
    // Under this prefix only the exact catalog and manifest file names are mapped, onto "/v1/" of
    // the origin; other files there keep their URL.
    if (url.starts_with(trust.repository_resolve_prefix)) {
        const std::string_view rest = url.substr(trust.repository_resolve_prefix.size());
        if (rest == catalog::kCatalogFileName || rest == catalog::kCatalogSignatureFileName) {
            return std::string(origin) + "/v1/" + std::string(rest);
        }
    }
    return std::string(url);
}

std::optional<std::string> catalog_endpoint_override() {
    auto value = unicode_env("VESTRAL_CATALOG_ENDPOINT");
    if (!value) return std::nullopt;
    std::string_view text = trim_unicode_whitespace(*value);
    while (text.ends_with('/')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

bool is_allowed_catalog_origin(const catalog::CatalogTrust& trust, std::string_view text) {
    return (text == trust.default_origin || text == trust.mirror_origin) && text.size() >= 8 &&
           text.starts_with("https://") && text.find_first_of("#?\\") == std::string_view::npos;
}

bool locale_suggests_mirror() {
    // Any one of the three is enough: with LC_ALL=en_US and LANG=zh_CN the answer is still true.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = unicode_env(name);
        if (value && locale_names_simplified_chinese(*value)) return true;
    }
    auto zone = unicode_env("TZ");
    return zone && zone_is_chinese(*zone);
}

bool catalog_prefers_mirror() {
    if (auto source = unicode_env("VESTRAL_DOWNLOAD_SOURCE")) {
        // Case and surrounding blanks are ignored, so " China " counts as "china"; an unknown
        // value falls through to the locale.
        const std::string region = to_ascii_lower(trim_unicode_whitespace(*source));
        if (region == "china") return true;
        if (region == "global") return false;
    }
    return locale_suggests_mirror();
}

std::vector<std::string> catalog_transport_urls(const catalog::CatalogTrust& trust, std::string_view url) {
    std::string on_default = rewrite_catalog_url(trust, url, trust.default_origin);
    std::string on_mirror = rewrite_catalog_url(trust, url, trust.mirror_origin);
    // Equal rewrites mean that neither origin applies, so the URL is used as given and the
    // override and region are not consulted.
    if (on_default == on_mirror) return {std::string(url)};
    const auto pinned = catalog_endpoint_override();
    if (!pinned) {
        // Both origins are returned either way; the preference only changes which comes first.
        if (catalog_prefers_mirror()) return {std::move(on_mirror), std::move(on_default)};
        return {std::move(on_default), std::move(on_mirror)};
    }
    // An origin that is not one of ours is not followed: the default origin serves instead.
    if (!is_allowed_catalog_origin(trust, *pinned)) return {std::move(on_default)};
    // A pinned origin leaves one URL, so there is no race and no second origin to fall back on.
    return {rewrite_catalog_url(trust, url, *pinned)};
}

std::vector<TransportPair> catalog_transport_pairs(const catalog::CatalogTrust& trust, std::string_view location) {
    const auto catalogs = catalog_transport_urls(trust, location);
    const auto manifests = catalog_transport_urls(trust, catalog::catalog_signature_location(location));
    std::vector<TransportPair> pairs;
    // Index i must mean the same origin in both lists, or a catalog would be paired with another
    // origin's manifest. With lists of two and one, only the first pair is made.
    for (std::size_t i = 0; i < std::min(catalogs.size(), manifests.size()); ++i) {
        pairs.push_back({catalogs[i], manifests[i]});
    }
    return pairs;
}

}  // namespace vestral::catalog_sync
