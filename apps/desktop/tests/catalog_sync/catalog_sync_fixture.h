#pragma once
// Shared material of the catalog tests: a trust made of fresh keys, catalog documents that
// load, signed pairs on disk, and the catalog variables set through the environment overlay
// (where the download-acceleration switch writes them).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "catalog/catalog_trust.h"
#include "catalog_signing.h"
#include "catalog_sync/catalog_http.h"
#include "local_https_server.h"
#include "test_pki.h"
#include "test_support.h"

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

// Two loopback HTTPS servers standing for the default and the mirror origin, named by the trust;
// the race order is the default origin first.
class TwoOrigins : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // A catalog of `epoch` signed for the default catalog URL, served by `server`; the default
    // responses carry the right bodies.
    void serve(vestral::testing::LocalHttpsServer& server, std::uint64_t epoch,
               vestral::testing::CannedResponse catalog_response = {},
               vestral::testing::CannedResponse manifest_response = {});

    CatalogKeys keys;
    vestral::testing::TempDir home;
    std::unique_ptr<vestral::testing::LocalHttpsServer> primary;
    std::unique_ptr<vestral::testing::LocalHttpsServer> mirror;
    catalog::CatalogTrust trust;
    std::string location;
    CatalogClientSettings client;
    CatalogEnv env{std::nullopt, "global"};

private:
    struct Shared {
        vestral::testing::TempDir dir;
        vestral::testing::TestPki pki;
    };
    static inline Shared* shared_ = nullptr;
};

}  // namespace vestral::catalog_sync::testing
