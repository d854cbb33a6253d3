// The catalog a kernel plans its pulls against, as the environment names it.
#include "kernel_catalog.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog/catalog_error.h"
#include "catalog_signing.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

using vestral::testing::ScopedEnv;

const std::string kDefaultUrl = "https://catalog.example/v1/catalog.json";

std::string catalog_document() {
    const std::string revision(40, 'a');
    return fmt::format(
        R"({{"schema_version":1,"generated_at":"cached","catalog_url":"{}","models":[{{"id":"moonshine-tiny",)"
        R"("display_name":"Moonshine Tiny","family":"moonshine","size":"tiny","languages":["en"],"license":"MIT",)"
        R"("license_url":"https://x/l","license_class":"permissive","hf_repo":"Vestral/moonshine-tiny",)"
        R"("hf_revision":"{}","public":true,"min_cli_version":"0.1.0","recommended_quant":"q8_0",)"
        R"("pull_recommended":"moonshine-tiny:q8","quants":[{{"quant":"q8_0","suffix":"q8",)"
        R"("pull":"moonshine-tiny:q8","filename":"moonshine-tiny-q8.vstr",)"
        R"("url":"https://huggingface.co/Vestral/moonshine-tiny/resolve/{}/moonshine-tiny-q8.vstr",)"
        R"("mirrors":[],"sha256":"{}","size_bytes":5}}]}}]}})",
        kDefaultUrl, revision, revision, std::string(64, 'b'));
}

// A catalog URL that is blank or not Unicode counts as unset: the default catalog's cache serves.
TEST(KernelCatalog, UnusableCatalogUrlFallsBackToTheDefaultCache) {
    vestral::testing::CatalogSigningKey production;
    const catalog::CatalogTrust trust{.production_public_key_hex = production.public_key_hex(),
                                      .local_dev_public_key_hex = {},
                                      .default_origin = "https://catalog.example",
                                      .mirror_origin = "https://mirror.example",
                                      .repository_resolve_prefix = {},
                                      .embedded_catalog = {},
                                      .embedded_manifest = {}};
    vestral::testing::TempDir home;
    const std::string document = catalog_document();
    vestral::testing::write_bytes(home / "catalog.json", document);
    vestral::testing::write_bytes(home / "catalog.signature.json",
                                  production.manifest_text(document, kDefaultUrl, 3, catalog::kProductionCatalogKeyId));
    ScopedEnv file{"VESTRAL_CATALOG_FILE", std::nullopt};
    ScopedEnv identity{"VESTRAL_CATALOG_IDENTITY", std::nullopt};
    for (const char* url : {"", " \t ", "\xff\xfe"}) {
        ScopedEnv set{"VESTRAL_CATALOG_URL", std::string(url)};
        auto loaded = load_kernel_catalog(trust, home.path());
        ASSERT_TRUE(loaded) << catalog::fmt_catalog_error(loaded.error());
        EXPECT_EQ(loaded->generated_at, "cached");
    }
    // A URL of its own is asked for as written.
    ScopedEnv other{"VESTRAL_CATALOG_URL", "https://other.example/v1/catalog.json"};
    auto loaded = load_kernel_catalog(trust, home.path());
    ASSERT_FALSE(loaded);
    EXPECT_NE(catalog::fmt_catalog_error(loaded.error()).find("URL mismatch"), std::string::npos);
}

}  // namespace
}  // namespace vestral::kernel
