// The catalog a kernel plans its pulls against, as the environment names it.
#include "kernel_catalog.h"

#include <gtest/gtest.h>

#include "catalog/catalog_error.h"
#include "catalog_fixture.h"
#include "catalog_signing.h"
#include "signed_catalog_trust.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

using vestral::testing::ScopedEnv;

const std::string kDefaultUrl = "https://catalog.example/v1/catalog.json";

// A catalog URL that is blank or not Unicode counts as unset: the default catalog's cache serves.
TEST(KernelCatalog, UnusableCatalogUrlFallsBackToTheDefaultCache) {
    vestral::testing::CatalogSigningKey production;
    const catalog::CatalogTrust trust = testing::catalog_trust_for(production);
    vestral::testing::TempDir home;
    const std::string document = catalog::fixture::catalog_json(kDefaultUrl, "cached");
    vestral::testing::write_bytes(home / "catalog.json", document);
    vestral::testing::write_bytes(home / "catalog.signature.json",
                                  production.manifest_text(document, kDefaultUrl, 3, catalog::kProductionCatalogKeyId));
    ScopedEnv file{"VESTRAL_CATALOG_FILE", std::nullopt};
    ScopedEnv identity{"VESTRAL_CATALOG_IDENTITY", std::nullopt};
    for (const char* url : {"", " \t ", "\xff\xfe"}) {
        ScopedEnv set{"VESTRAL_CATALOG_URL", std::string(url)};
        auto loaded = load_kernel_catalog(trust, home.path());
        ASSERT_TRUE(loaded) << catalog::fmt_catalog_error(loaded.error());
        EXPECT_EQ(loaded->catalog.generated_at, "cached");
    }
    // A URL of its own is asked for as written.
    ScopedEnv other{"VESTRAL_CATALOG_URL", "https://other.example/v1/catalog.json"};
    auto loaded = load_kernel_catalog(trust, home.path());
    ASSERT_FALSE(loaded);
    EXPECT_NE(catalog::fmt_catalog_error(loaded.error()).find("URL mismatch"), std::string::npos);
}

}  // namespace
}  // namespace vestral::kernel
