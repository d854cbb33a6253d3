#include "backend/compatibility_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace vestral::backend {
namespace {

BackendHostAbi build_abi() {
    BackendHostAbi abi;
    abi.schema_version = 3;
    abi.fingerprint = std::string(64, 'a');
    return abi;
}

CatalogBackend entry_of(BackendVendor vendor, std::vector<std::string> targets,
                        std::optional<std::string> min_driver_api = std::nullopt) {
    CatalogBackend entry;
    entry.id = "e";
    entry.vendor = vendor;
    entry.targets = std::move(targets);
    entry.min_driver_api = std::move(min_driver_api);
    entry.host_abi = build_abi();
    return entry;
}

TEST(DottedVersionParse, ComponentsAreUnsigned64BitNumbers) {
    EXPECT_EQ(parse_dotted_version("+7.0"), (std::vector<uint64_t>{7, 0}));
    EXPECT_EQ(parse_dotted_version("18446744073709551615"), (std::vector<uint64_t>{UINT64_MAX}));
    for (const char* bad : {"", "1..2", "1.", ".1", "-1", "1.x", "+", "1. 2", "18446744073709551616",
                            "99999999999999999999"}) {
        EXPECT_FALSE(parse_dotted_version(bad).has_value()) << bad;
    }
}

TEST(DriverMinimum, NumbersNotTextAndTrimmedInput) {
    struct Case {
        std::optional<std::string> minimum;
        std::optional<std::string> driver;
        bool passes;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, true},  {"12.4", "12.4.0", true},  {"12.4", "12.3.99", false},
        {"12.4", "13", true},                {"12.9", "12.10", true},   {"12.4", " 12.4 ", true},
        {"551.23", "551.23a", false},        {" ", "1", false},         {"12.4", std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto driver = c.driver ? std::optional<std::string_view>(*c.driver) : std::nullopt;
        EXPECT_EQ(driver_meets_minimum(entry_of(BackendVendor::Cuda, {"sm_89"}, c.minimum), driver), c.passes)
            << c.minimum.value_or("none") << " vs " << c.driver.value_or("none");
    }
    EXPECT_TRUE(driver_meets_minimum(entry_of(BackendVendor::Hip, {"gfx1100"}, "99"), "1"));
    EXPECT_TRUE(driver_meets_minimum(entry_of(BackendVendor::Hip, {"gfx1100"}, "99"), std::nullopt));
}

TEST(CatalogBackendMatch, VendorHostAbiTargetsAndDriverDecide) {
    const BackendHostAbi abi = build_abi();
    const auto cuda = entry_of(BackendVendor::Cuda, {"sm_89"});
    EXPECT_TRUE(catalog_backend_matches(cuda, BackendVendor::Cuda, abi, "sm_89", std::nullopt));
    EXPECT_FALSE(catalog_backend_matches(cuda, BackendVendor::Cuda, abi, std::nullopt, std::nullopt));
    EXPECT_FALSE(catalog_backend_matches(cuda, BackendVendor::Vulkan, abi, "sm_89", std::nullopt));
    EXPECT_FALSE(catalog_backend_matches(entry_of(BackendVendor::Cuda, {"sm_89", "sm_90"}), BackendVendor::Cuda, abi,
                                         "sm_89", std::nullopt));
    EXPECT_FALSE(catalog_backend_matches(entry_of(BackendVendor::Cuda, {}), BackendVendor::Cuda, abi, "sm_89",
                                         std::nullopt));
    EXPECT_TRUE(catalog_backend_matches(entry_of(BackendVendor::Vulkan, {}), BackendVendor::Vulkan, abi,
                                        std::nullopt, std::nullopt));
    EXPECT_FALSE(catalog_backend_matches(entry_of(BackendVendor::Vulkan, {"x"}), BackendVendor::Vulkan, abi,
                                         std::nullopt, std::nullopt));
    EXPECT_FALSE(catalog_backend_matches(entry_of(BackendVendor::Unrecognized, {}), BackendVendor::Unrecognized, abi,
                                         std::nullopt, std::nullopt));
    BackendHostAbi upper = abi;
    upper.fingerprint = std::string(64, 'A');
    EXPECT_FALSE(catalog_backend_matches(cuda, BackendVendor::Cuda, upper, "sm_89", std::nullopt));
    BackendHostAbi other_schema = abi;
    other_schema.schema_version = 2;
    EXPECT_FALSE(catalog_backend_matches(cuda, BackendVendor::Cuda, other_schema, "sm_89", std::nullopt));
    EXPECT_FALSE(catalog_backend_matches(entry_of(BackendVendor::Cuda, {"sm_89"}, "12.4"), BackendVendor::Cuda, abi,
                                         "sm_89", "12.3"));
}

}  // namespace
}  // namespace vestral::backend
