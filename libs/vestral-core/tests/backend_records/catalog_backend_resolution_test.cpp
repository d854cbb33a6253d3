#include "catalog/catalog_backend_resolution.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "catalog_fixture.h"
#include "catalog/catalog_backend_checks.h"

namespace vestral::catalog {
namespace {

using backend::BackendVendor;
using backend::CatalogBackend;

CatalogBackend entry(std::string id, std::string min_cli_version = "0.1.0",
                     BackendVendor vendor = BackendVendor::Cuda) {
    CatalogBackend b = fixture::valid_backend(vendor);
    b.id = std::move(id);
    b.min_cli_version = std::move(min_cli_version);
    return b;
}

ModelCatalog catalog_of(std::vector<CatalogBackend> backends) {
    ModelCatalog c;
    c.backends = std::move(backends);
    return c;
}

// The resolved entry's id, or the error's text.
template <class R>
std::string outcome(const R& r) {
    return r ? "entry " + r->id : fmt_backend_selection_error(r.error());
}

TEST(CatalogBackendResolution, FindsTheTrimmedIdentifierAndChecksTheBuildVersion) {
    const ModelCatalog c = catalog_of({entry("a"), entry("b", "0.1.41"), entry("c", "0.1.42"), entry("d", "0.2.0"),
                                       entry("e", "0.1.41-rc1"), entry("f", "+0.1.41"), entry("g", " 0.1.40 "),
                                       entry("h", "0.1"), entry("i", "0.1.41.0"), entry("b", "9.0.0")});
    const std::string newer = " (this build is 0.1.41). Update Vestral to use it.";
    struct Row {
        std::string identifier;
        std::string outcome;
    } rows[] = {
        {"a", "entry a"},
        {" \u3000b\t", "entry b"},  // the first of two equal identifiers
        {"A", "Unknown backend 'A'. Available backends: a, b, c, d, e, f, g, h, i, b."},
        {" z ", "Unknown backend 'z'. Available backends: a, b, c, d, e, f, g, h, i, b."},
        {"c", "Backend 'c' requires Vestral >= 0.1.42" + newer},
        {"d", "Backend 'd' requires Vestral >= 0.2.0" + newer},
        {"e", "entry e"},
        {"f", "entry f"},
        {"g", "entry g"},
        {"h", "Backend 'h' requires Vestral >= 0.1" + newer},
        {"i", "Backend 'i' requires Vestral >= 0.1.41.0" + newer},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(resolve_catalog_backend(c, row.identifier)), row.outcome) << row.identifier;
    }
    EXPECT_EQ(outcome(resolve_catalog_backend(catalog_of({}), "a")), "The catalog declares no downloadable backends.");

    // The copy is the catalog's entry, field for field.
    auto copy = resolve_catalog_backend(c, "g");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->min_cli_version, " 0.1.40 ");
    EXPECT_EQ(copy->host_abi, c.backends[6].host_abi);
    EXPECT_EQ(copy->files, c.backends[6].files);
}

TEST(CatalogBackendResolution, SelectionKeepsMatchingEntriesThatAcceptThisBuild) {
    const backend::BackendHostAbi abi = fixture::valid_backend().host_abi;
    const std::string abi_text = abi.fingerprint;
    CatalogBackend other_abi = entry("other-abi");
    other_abi.host_abi.fingerprint = std::string(64, 'f');
    CatalogBackend other_target = entry("other-target");
    other_target.targets = {"sm_89"};
    CatalogBackend needs_driver = entry("needs-driver");
    needs_driver.min_driver_api = "12.4";
    CatalogBackend vulkan = entry("vulkan", "0.1.0", BackendVendor::Vulkan);
    struct Row {
        std::string name;
        std::vector<CatalogBackend> backends;
        BackendVendor vendor;
        std::optional<std::string> target;
        std::optional<std::string> driver;
        std::string outcome;
    } rows[] = {
        {"only the second accepts the build", {entry("x", "0.2.0"), entry("y")}, BackendVendor::Cuda, "sm_86", {},
         "entry y"},
        {"both refuse the build", {entry("x", "0.2.0"), entry("a", "0.3.0")}, BackendVendor::Cuda, "sm_86", {},
         "Backend 'a' requires Vestral >= 0.3.0 (this build is 0.1.41). Update Vestral to use it."},
        {"both accept the build", {entry("zeta"), entry("alpha"), entry("alpha2", "1.0.0")}, BackendVendor::Cuda,
         "sm_86", {},
         "More than one cuda backend pack matches host ABI '" + abi_text + "' and device target 'sm_86': alpha, zeta."},
        {"host ABI, target and vendor filter", {other_abi, other_target, vulkan, entry("kept")}, BackendVendor::Cuda,
         "sm_86", {}, "entry kept"},
        {"nothing matches", {other_abi}, BackendVendor::Cuda, {}, {},
         "No cuda backend pack matches host ABI '" + abi_text + "' and device target 'any'."},
        {"driver below the minimum", {needs_driver}, BackendVendor::Cuda, "sm_86", "12.3.99",
         "No cuda backend pack matches host ABI '" + abi_text + "' and device target 'sm_86'."},
        {"no driver for a minimum", {needs_driver}, BackendVendor::Cuda, "sm_86", {},
         "No cuda backend pack matches host ABI '" + abi_text + "' and device target 'sm_86'."},
        {"driver meets the minimum", {needs_driver}, BackendVendor::Cuda, "sm_86", " 12.4.0 ", "entry needs-driver"},
        {"vulkan without a target", {vulkan}, BackendVendor::Vulkan, {}, {}, "entry vulkan"},
        {"empty catalog", {}, BackendVendor::Hip, "gfx1100", {},
         "No hip backend pack matches host ABI '" + abi_text + "' and device target 'gfx1100'."},
    };
    for (const auto& row : rows) {
        const ModelCatalog c = catalog_of(row.backends);
        auto got = select_compatible_backend_pack(c, row.vendor, abi, row.target, row.driver);
        EXPECT_EQ(outcome(got), row.outcome) << row.name;
    }
}

TEST(CatalogBackendResolution, DeviceTargetsAnEntryAccepts) {
    const std::string caps = "vk_caps_0123abcd_0123abcd_0123456789abcdef0123456789abcdef";
    CatalogBackend cuda_two = entry("cuda");
    cuda_two.targets = {"sm_86", "sm_89"};
    CatalogBackend vulkan_with_target = entry("vk", "0.1.0", BackendVendor::Vulkan);
    vulkan_with_target.targets = {caps};
    CatalogBackend unknown = entry("x");
    unknown.vendor = BackendVendor::Unrecognized;
    struct Row {
        CatalogBackend entry;
        std::string target;
        bool accepted;
    } rows[] = {
        {entry("cuda"), "sm_86", true},
        {entry("cuda"), "SM_86", false},
        {cuda_two, "sm_86", false},
        {cuda_two, "sm_89", false},
        {entry("hip", "0.1.0", BackendVendor::Hip), "gfx1100", true},
        {entry("vk", "0.1.0", BackendVendor::Vulkan), caps, true},
        {entry("vk", "0.1.0", BackendVendor::Vulkan), "vk_caps_0123Abcd" + caps.substr(16), false},
        {entry("vk", "0.1.0", BackendVendor::Vulkan), caps.substr(0, caps.size() - 1), false},
        {entry("vk", "0.1.0", BackendVendor::Vulkan), caps + "_00", false},
        {vulkan_with_target, caps, false},
        {entry("cpu", "0.1.0", BackendVendor::Cpu), "", false},
        {unknown, "sm_86", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(accepts_device_target(row.entry, row.target), row.accepted)
            << row.entry.id << " " << row.target;
    }
}

}  // namespace
}  // namespace vestral::catalog
