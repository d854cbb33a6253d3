#pragma once
// Which URLs a catalog location is fetched from: the published catalog maps onto the catalog
// service's two origins (default and mirror), ordered by region preference or pinned by the
// endpoint override; any other location is fetched as given.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_trust.h"

namespace vestral::catalog_sync {

// Case-sensitive "https://" prefix with something after it.
bool is_https_location(std::string_view location);

// The URL moved onto `origin` when it names the published catalog; otherwise unchanged.
std::string rewrite_catalog_url(const catalog::CatalogTrust& trust, std::string_view url, std::string_view origin);

// VESTRAL_CATALOG_ENDPOINT trimmed and without trailing slashes; nothing when unset or empty.
std::optional<std::string> catalog_endpoint_override();
bool is_allowed_catalog_origin(const catalog::CatalogTrust& trust, std::string_view text);

// VESTRAL_DOWNLOAD_SOURCE "china" or "global"; anything else asks the locale.
bool catalog_prefers_mirror();
bool locale_suggests_mirror();

// One URL, or both origins in race order.
std::vector<std::string> catalog_transport_urls(const catalog::CatalogTrust& trust, std::string_view url);

struct TransportPair {
    std::string catalog_url;
    std::string manifest_url;
    bool operator==(const TransportPair&) const = default;
};
std::vector<TransportPair> catalog_transport_pairs(const catalog::CatalogTrust& trust, std::string_view location);

}  // namespace vestral::catalog_sync
