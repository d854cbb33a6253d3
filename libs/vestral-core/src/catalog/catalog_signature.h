#pragma once
// The detached signature manifest that makes a catalog trusted, its verification against a
// table of keys, the epoch floor that refuses rolled-back catalogs, and the degraded-source
// marker of the catalog cache folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/catalog_trust.h"
#include "common/io_error.h"
#include "json/error.h"

namespace vestral::catalog {

inline constexpr std::string_view kCatalogSignatureFileName = "catalog.signature.json";
inline constexpr std::string_view kCatalogEpochFileName = "catalog.epoch";
inline constexpr std::string_view kCatalogDegradedFileName = "catalog.degraded.json";

struct VerifiedCatalogSignature {
    std::string catalog_sha256;
    std::string key_id;
    std::uint64_t catalog_epoch = 0;
    bool operator==(const VerifiedCatalogSignature&) const = default;
};

struct CatalogSignatureError {
    struct ParseManifest { std::string label; json::Error error; };
    struct UnsupportedSchemaVersion { std::uint32_t version = 0; };
    struct InvalidField { std::string field; std::string message; };
    struct UrlMismatch { std::string expected; std::string got; };
    struct Sha256Mismatch { std::string expected; std::string got; };
    struct UnknownKeyId { std::string key_id; };
    struct InvalidPublicKey { std::string key_id; std::string message; };
    struct VerificationFailed { std::string key_id; };
    struct EpochRollback { std::uint64_t received = 0; std::uint64_t floor = 0; };
    struct ReadEpoch { std::filesystem::path path; IoError error; };
    struct WriteEpoch { std::filesystem::path path; IoError error; };
    struct WriteManifest { std::filesystem::path path; IoError error; };

    std::variant<ParseManifest, UnsupportedSchemaVersion, InvalidField, UrlMismatch, Sha256Mismatch, UnknownKeyId,
                 InvalidPublicKey, VerificationFailed, EpochRollback, ReadEpoch, WriteEpoch, WriteManifest>
        kind;
};

std::string fmt_catalog_signature_error(const CatalogSignatureError& error);

// Pure: binds catalog bytes, manifest bytes, the expected catalog URL and the offered keys.
std::expected<VerifiedCatalogSignature, CatalogSignatureError> verify_catalog_signature(
    std::string_view catalog, std::string_view manifest, std::string_view expected_url,
    std::span<const TrustedCatalogKey> keys);

// verify_catalog_signature with the production key alone.
std::expected<VerifiedCatalogSignature, CatalogSignatureError> verify_with_production_key(
    const CatalogTrust& trust, std::string_view catalog, std::string_view manifest, std::string_view expected_url);

// The production key alone for an https:// URL, both keys for anything else.
std::vector<TrustedCatalogKey> trusted_catalog_keys(const CatalogTrust& trust, std::string_view expected_url);

bool is_local_dev_catalog_key(std::string_view key_id);

std::expected<void, CatalogSignatureError> check_catalog_epoch(const std::filesystem::path& folder,
                                                               std::uint64_t received);
std::expected<void, CatalogSignatureError> store_catalog_epoch(const std::filesystem::path& folder,
                                                               const VerifiedCatalogSignature& verified);
std::expected<void, CatalogSignatureError> write_catalog_signature_manifest(const std::filesystem::path& folder,
                                                                            std::string_view manifest);

// Neither ever fails: the marker is informational.
void record_catalog_degraded(const std::filesystem::path& folder, std::string_view tier, std::string_view reason);
void clear_catalog_degraded(const std::filesystem::path& folder);

// Where the manifest of a catalog location lies: an https:// URL, a file:// URL or a path.
std::string catalog_signature_location(std::string_view location);

}  // namespace vestral::catalog
