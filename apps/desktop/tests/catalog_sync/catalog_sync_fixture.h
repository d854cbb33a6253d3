#pragma once
// Shared material of the catalog tests: a trust made of fresh keys, catalog documents that
// load, signed pairs on disk, and the catalog variables set through the environment overlay
// (where the download-acceleration switch writes them).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "catalog/catalog_trust.h"
#include "catalog_signing.h"

namespace vestral::catalog_sync::testing {

inline constexpr const char* kRepositoryPrefix = "https://hub.test/Vestral/catalog/resolve/main/";

struct CatalogKeys {
    vestral::testing::CatalogSigningKey production;
    vestral::testing::CatalogSigningKey local_dev;

    catalog::CatalogTrust trust(std::string default_origin = "https://catalog.test",
                                std::string mirror_origin = "https://mirror.test") const;
    // A manifest signed with the production key (or the local-development key) for `url`.
    std::string manifest(const std::string& catalog, const std::string& url, std::uint64_t epoch,
                         bool local_dev = false) const;
};

// A catalog document that loads; `tag` makes its bytes differ. One public speech model.
std::string catalog_document(const std::string& tag);

// catalog.json and catalog.signature.json in `folder`; the catalog's path.
std::filesystem::path write_pair(const std::filesystem::path& folder, const std::string& catalog,
                                 const std::string& manifest);

// VESTRAL_CATALOG_ENDPOINT and VESTRAL_DOWNLOAD_SOURCE as the application reads them; both
// removed again on scope exit.
class CatalogEnv {
public:
    CatalogEnv(std::optional<std::string> endpoint, std::optional<std::string> source);
    ~CatalogEnv();
    CatalogEnv(const CatalogEnv&) = delete;
    CatalogEnv& operator=(const CatalogEnv&) = delete;
};

}  // namespace vestral::catalog_sync::testing
