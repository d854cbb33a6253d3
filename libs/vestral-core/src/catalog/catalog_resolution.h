#pragma once
// Where a process's model catalog comes from when it must not touch the network: a local
// catalog file, the signed copy cached in the home directory, or the catalog compiled into the
// program; and how an accepted catalog is written into the cache.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "catalog/catalog_error.h"
#include "catalog/catalog_signature.h"
#include "catalog/catalog_trust.h"
#include "catalog/model_catalog.h"

namespace vestral::catalog {

inline constexpr std::string_view kCatalogFileName = "catalog.json";
// A catalog is a few hundred kilobytes; one past this is refused rather than buffered.
inline constexpr std::uint64_t kCatalogMaxBytes = 64ull << 20;

// One line "vestral: warning: <text>" on standard error.
void print_catalog_warning(std::string_view text);

// load_model_catalog, then (unless the key is the local-development key) every model must be public.
std::expected<ModelCatalog, CatalogError> parse_verified_catalog(std::string_view location, std::string_view catalog,
                                                                 std::string_view key_id);

// Writes catalog, manifest and (when asked) the epoch floor; failures only print warnings.
void persist_catalog_cache(const std::filesystem::path& cache_folder, const std::filesystem::path& cache_path,
                           std::string_view catalog, std::string_view manifest,
                           const VerifiedCatalogSignature& verified, bool store_epoch);

// A verified catalog with the signed bytes it was parsed from, for a caller that hands them on
// (to a child process's home) instead of reading the files again.
struct SignedCatalog {
    ModelCatalog catalog;
    std::string catalog_bytes;
    std::string manifest_bytes;
};

// The catalog alone, for a caller with no use for its bytes.
std::expected<ModelCatalog, CatalogError> catalog_of(std::expected<SignedCatalog, CatalogError> loaded);

struct LocalCatalogLoad {
    ModelCatalog catalog;
    std::string catalog_bytes;
    std::string manifest_bytes;
    VerifiedCatalogSignature signature;
    std::optional<std::string> degraded_note;
};

std::expected<LocalCatalogLoad, CatalogError> load_local_catalog_file(const CatalogTrust& trust,
                                                                      const std::filesystem::path& file,
                                                                      std::string_view identity,
                                                                      const std::filesystem::path& cache_folder);

// A local catalog file standing for `identity`: cached when accepted, else the fallbacks.
std::expected<SignedCatalog, CatalogError> load_catalog_from_file(const CatalogTrust& trust,
                                                                  const std::filesystem::path& file,
                                                                  std::string_view identity,
                                                                  const std::filesystem::path& cache_folder);

// After the preferred source failed: the cache for `url`, then (for the default catalog URL
// only) the embedded catalog.
std::expected<SignedCatalog, CatalogError> fall_back_catalog(const CatalogTrust& trust, std::string_view url,
                                                             const std::filesystem::path& cache_folder,
                                                             const std::filesystem::path& cache_path,
                                                             const CatalogError& primary);
std::expected<SignedCatalog, CatalogError> load_cached_catalog(const CatalogTrust& trust, std::string_view url,
                                                               const std::filesystem::path& cache_folder,
                                                               const std::filesystem::path& cache_path,
                                                               const CatalogError& primary);
std::expected<SignedCatalog, CatalogError> load_embedded_catalog(const CatalogTrust& trust,
                                                                 const std::filesystem::path& cache_folder);

// The engine's network-free resolution: the cache for `url` (the default catalog URL when absent).
std::expected<SignedCatalog, CatalogError> resolve_catalog_offline(const CatalogTrust& trust,
                                                                   const std::optional<std::string>& url,
                                                                   const std::filesystem::path& cache_folder);

struct CatalogFileSource {
    std::string file;
    std::string identity;
};
// VESTRAL_CATALOG_URL, unless blank or not Unicode.
std::optional<std::string> catalog_url_env();
// VESTRAL_CATALOG_FILE and VESTRAL_CATALOG_IDENTITY: both, neither, or the warning for one alone.
std::variant<std::monostate, CatalogFileSource, std::string> catalog_file_env();

}  // namespace vestral::catalog
