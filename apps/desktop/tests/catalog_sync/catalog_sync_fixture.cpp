/*
 * Builds signed catalogs and the surroundings in which tests fetch them, either as file pairs on
 * disk or from two local HTTPS servers. Keys, trust and manifests come from one key holder, so
 * what it signs verifies against the trust it hands out. The server fixture makes its certificates
 * once per suite and its servers anew for each test, then derives trust, location and client
 * settings from them. Endpoint and download source are set through a scoped environment overlay.
 */
#include "catalog_sync_fixture.h"

#include "common/env.h"
#include "test_support.h"

namespace vestral::catalog_sync::testing {

catalog::CatalogTrust CatalogKeys::trust(std::string default_origin, std::string mirror_origin) const {
    catalog::CatalogTrust t;
    t.production_public_key_hex = production.public_key_hex();
    t.local_dev_public_key_hex = local_dev.public_key_hex();
    t.default_origin = std::move(default_origin);
    t.mirror_origin = std::move(mirror_origin);
    t.repository_resolve_prefix = kRepositoryPrefix;
    return t;
}

std::string CatalogKeys::manifest(const std::string& catalog, const std::string& url, std::uint64_t epoch,
                                  bool local_dev_key) const {
    // Key and key id are switched together, so the id in the manifest names the key that signed
    // it.
    return local_dev_key ? local_dev.manifest_text(catalog, url, epoch, catalog::kLocalDevCatalogKeyId)
                         : production.manifest_text(catalog, url, epoch, catalog::kProductionCatalogKeyId);
}

// The tag makes the bytes, and so the signatures, of two catalogs differ. It is pasted into the
// JSON unescaped, so it must not contain quotes or backslashes.
std::string catalog_document(const std::string& tag) {
    // Used for both the revision field and the download URL, which keeps the two in agreement.
    const std::string revision(40, 'a');
    return R"({"schema_version":1,"generated_at":")" + tag + R"(","catalog_url":"https://catalog.test/v1/catalog.json",)"
           R"("models":[{"id":"moonshine-tiny","public":true,"display_name":"Moonshine Tiny",)"
           R"("family":"moonshine","size":"tiny","languages":["en"],"license":"MIT","license_url":"https://x/l",)"
           R"("license_class":"permissive","hf_repo":"Vestral/moonshine-tiny","hf_revision":")" + revision +
           R"(","min_cli_version":"0.1.0","recommended_quant":"q8_0","pull_recommended":"moonshine-tiny:q8",)"
           R"("quants":[{"quant":"q8_0","suffix":"q8","pull":"moonshine-tiny:q8","filename":"moonshine-tiny-q8.vstr",)"
           R"("url":"https://huggingface.co/Vestral/moonshine-tiny/resolve/)" + revision +
           R"(/moonshine-tiny-q8.vstr","sha256":")" + std::string(64, 'b') + R"(","size_bytes":5}]}]})" "\n";
}

std::filesystem::path write_pair(const std::filesystem::path& folder, const std::string& catalog,
                                 const std::string& manifest) {
    std::filesystem::create_directories(folder);
    vestral::testing::write_bytes(folder / "catalog.json", catalog);
    vestral::testing::write_bytes(folder / "catalog.signature.json", manifest);
    // Returns the catalog's path only; the signature is found by its fixed name in the same
    // folder.
    return folder / "catalog.json";
}

CatalogEnv::CatalogEnv(std::optional<std::string> endpoint, std::optional<std::string> source) {
    set_env_overlay("VESTRAL_CATALOG_ENDPOINT", std::move(endpoint));
    set_env_overlay("VESTRAL_DOWNLOAD_SOURCE", std::move(source));
}

// Clears both settings instead of restoring earlier values, so these objects should not be nested:
// the inner one would wipe the outer one's settings.
CatalogEnv::~CatalogEnv() {
    set_env_overlay("VESTRAL_CATALOG_ENDPOINT", std::nullopt);
    set_env_overlay("VESTRAL_DOWNLOAD_SOURCE", std::nullopt);
}

void TwoOrigins::SetUpTestSuite() {
    shared_ = new Shared;
    shared_->pki = vestral::testing::make_test_pki(shared_->dir.path());
}

void TwoOrigins::TearDownTestSuite() {
    delete shared_;
    // Leaves no dangling pointer behind for a later suite that shares this static member.
    shared_ = nullptr;
}

void TwoOrigins::SetUp() {
    // New servers for each test mean that routes and request logs start out empty.
    primary = std::make_unique<vestral::testing::LocalHttpsServer>(shared_->pki.server_cert, shared_->pki.server_key);
    mirror = std::make_unique<vestral::testing::LocalHttpsServer>(shared_->pki.server_cert, shared_->pki.server_key);
    // The origins come from the servers, so those must exist first; the location is in turn
    // derived from this trust.
    trust = keys.trust(primary->origin(), mirror->origin());
    location = trust.default_catalog_url();
    // Without the test authority the client would have no reason to accept the servers'
    // certificates.
    client.ca_file = shared_->pki.ca_pem;
}

void TwoOrigins::serve(vestral::testing::LocalHttpsServer& server, std::uint64_t epoch,
                       vestral::testing::CannedResponse catalog_response,
                       vestral::testing::CannedResponse manifest_response) {
    const std::string catalog = catalog_document("epoch " + std::to_string(epoch));
    // Only an empty body is filled in, so a caller can set delays or a status and still serve the
    // standard catalog.
    if (catalog_response.body.empty()) catalog_response.body = catalog;
    // Signed for the shared location, whichever server delivers it, since the mirror stands in for
    // the same catalog. The signature covers the standard text, so a caller with its own catalog
    // body must pass a matching manifest too.
    if (manifest_response.body.empty()) manifest_response.body = keys.manifest(catalog, location, epoch);
    server.route("/v1/catalog.json", {catalog_response});
    server.route("/v1/catalog.signature.json", {manifest_response});
}

}  // namespace vestral::catalog_sync::testing
