/*
 * Gets a catalog together with its signature manifest and hands the two out only after the
 * signature has verified. fetch_verified_catalog picks the disk or HTTPS route by the location's
 * prefix, and both routes end in verify_for. The epoch floor comes last, applied to the one pair
 * that came back. Transport URLs only say where bytes are read from: key choice, verification and
 * reported errors use the location the caller asked for. Nothing here writes to the cache folder,
 * so storing an accepted pair is left to the caller.
 */
#include "catalog_sync/catalog_fetch.h"

#include "catalog/catalog_resolution.h"
#include "catalog_sync/catalog_race.h"
#include "common/file_io.h"

namespace vestral::catalog_sync {

namespace {

using catalog::CatalogError;

CatalogError read_error(std::string_view location, std::string message) {
    return CatalogError{CatalogError::Read{std::string(location), std::move(message)}};
}

CatalogError security_error(std::string_view location, std::string message) {
    return CatalogError{CatalogError::Security{std::string(location), std::move(message)}};
}

std::expected<catalog::VerifiedCatalogSignature, CatalogError> verify_for(const catalog::CatalogTrust& trust,
                                                                         std::string_view location,
                                                                         std::string_view catalog_bytes,
                                                                         std::string_view manifest) {
    // The trusted keys depend on the location, so a pair fetched from another origin is still
    // judged by the keys of the location asked for.
    const auto keys = catalog::trusted_catalog_keys(trust, location);
    auto verified = catalog::verify_catalog_signature(catalog_bytes, manifest, location, keys);
    if (!verified) return std::unexpected(security_error(location, catalog::fmt_catalog_signature_error(verified.error())));
    return std::move(*verified);
}

std::expected<void, CatalogError> check_floor(std::string_view location, const catalog::VerifiedCatalogSignature& signature,
                                              const std::filesystem::path& cache_folder) {
    // Returns before the floor is consulted, so a catalog signed with this key passes whatever its
    // epoch is.
    if (catalog::is_local_dev_catalog_key(signature.key_id)) return {};
    auto checked = catalog::check_catalog_epoch(cache_folder, signature.catalog_epoch);
    if (!checked) return std::unexpected(security_error(location, catalog::fmt_catalog_signature_error(checked.error())));
    return {};
}

std::expected<FetchedCatalog, CatalogError> fetch_local(const catalog::CatalogTrust& trust, std::string_view location) {
    auto catalog_bytes = read_catalog_location(location);
    if (!catalog_bytes) return std::unexpected(std::move(catalog_bytes.error()));
    auto manifest = read_catalog_location(catalog::catalog_signature_location(location));
    // A manifest that cannot be read counts as a Security error here, since the catalog is then
    // unsigned; only a failure to read the catalog itself stays a Read error.
    if (!manifest) return std::unexpected(security_error(location, catalog::fmt_catalog_error(manifest.error())));
    auto verified = verify_for(trust, location, *catalog_bytes, *manifest);
    if (!verified) return std::unexpected(std::move(verified.error()));
    return FetchedCatalog{std::move(*catalog_bytes), std::move(*manifest), std::move(*verified)};
}

std::expected<FetchedCatalog, CatalogError> fetch_https(const catalog::CatalogTrust& trust,
                                                        const CatalogClientSettings& client, std::string_view location) {
    const auto pairs = catalog_transport_pairs(trust, location);
    if (pairs.empty()) return std::unexpected(read_error(location, "no catalog transport URL was available"));
    // A single pair is fetched on the calling thread; only two or more start racer threads.
    if (pairs.size() == 1) return fetch_catalog_pair(trust, location, client, pairs.front());
    return race_catalog_pairs(trust, client, location, pairs);
}

}  // namespace

std::expected<std::string, CatalogError> read_catalog_location(std::string_view location) {
    if (location.starts_with("http://")) {
        return std::unexpected(read_error(location, "catalog URLs must use https://; http:// is not accepted"));
    }
    const std::string_view path = location.starts_with("file://") ? location.substr(7) : location;
    // The size limit holds for manifests too, because fetch_local reads both files through this
    // function.
    auto bytes = read_file(std::filesystem::path(path), catalog::kCatalogMaxBytes);
    if (!bytes) return std::unexpected(read_error(location, bytes.error().to_string()));
    return std::move(*bytes);
}

// Runs on racer threads as well as on the caller's, and works only from its arguments. The two
// GETs run one after the other, so the manifest is not requested when the catalog fails. Success
// means verified, not accepted: the epoch floor is still to be checked by the caller.
std::expected<FetchedCatalog, CatalogError> fetch_catalog_pair(const catalog::CatalogTrust& trust,
                                                               std::string_view location,
                                                               const CatalogClientSettings& client,
                                                               const TransportPair& pair) {
    auto catalog_bytes = http_get_bytes(client, location, pair.catalog_url);
    if (!catalog_bytes) return std::unexpected(std::move(catalog_bytes.error()));
    auto manifest = http_get_bytes(client, location, pair.manifest_url);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    auto verified = verify_for(trust, location, *catalog_bytes, *manifest);
    if (!verified) return std::unexpected(std::move(verified.error()));
    return FetchedCatalog{std::move(*catalog_bytes), std::move(*manifest), std::move(*verified)};
}

std::expected<FetchedCatalog, CatalogError> fetch_verified_catalog(const catalog::CatalogTrust& trust,
                                                                   const CatalogClientSettings& client,
                                                                   std::string_view location,
                                                                   const std::filesystem::path& cache_folder) {
    // A race has already settled on one pair at this point, so a floor rejection below ends the
    // call without trying the other origin.
    auto fetched = is_https_location(location) ? fetch_https(trust, client, location) : fetch_local(trust, location);
    if (!fetched) return fetched;
    // The floor is read on the calling thread only, after the race.
    if (auto floor = check_floor(location, fetched->signature, cache_folder); !floor) {
        return std::unexpected(std::move(floor.error()));
    }
    return fetched;
}

}  // namespace vestral::catalog_sync
