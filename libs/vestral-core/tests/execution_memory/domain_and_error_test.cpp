/*
 * Pins the identity rules for memory domains: device keys are normalized before they are compared,
 * and domains have a total order with system memory last.
 */
#include <gtest/gtest.h>

#include "ledger_fixture.h"

namespace vestral::memory_admission::test {
namespace {

TEST(PhysicalDeviceKey, NormalizesByTrimmingAndLoweringAscii) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {" GPU-A\t", "gpu-a"},
        {"\u00a0Radeon RX\u2003", "radeon rx"},
        {"\u00c9CRAN-1", "\u00c9cran-1"},  // non-ASCII letters stay as they are
    };
    for (const auto& c : cases) {
        auto key = normalize_physical_device_key(c.input);
        ASSERT_TRUE(key.has_value()) << c.input;
        EXPECT_EQ(key->text(), c.expected);
    }
    // Whitespace of any kind, including the ideographic space U+3000, trims away to nothing, and a
    // key that ends up empty is refused.
    for (std::string empty : {"", "   ", "\u3000\n"}) {
        auto key = normalize_physical_device_key(empty);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().to_string(), "physical device key must not be empty");
    }
}

TEST(MemoryDomain, RendersAndOrdersDeviceDomainsBeforeSystemMemory) {
    EXPECT_EQ(device("gpu-a", 1).display(), "device/gpu-a/heap-1");
    EXPECT_EQ(MemoryDomain::system_memory().display(), "system-memory");
    EXPECT_EQ(MemoryDomain::system_memory().debug(), "SystemMemory");
    EXPECT_EQ(device("gpu-a", 1).debug(), "DedicatedDevice { physical_device: PhysicalDeviceKey(\"gpu-a\"), heap_index: 1 }");
    EXPECT_NE(device("gpu-a", 0), device("gpu-a", 1));
    // The key is compared before the heap index, so heap 7 of "gpu-a" still sorts before heap 0 of
    // "gpu-ab".
    EXPECT_LT(device("gpu-a", 7), device("gpu-ab", 0));  // shorter prefix first
    EXPECT_LT(device("gpu-a", 0), device("gpu-a", 1));
    EXPECT_LT(device("zzz", 9), MemoryDomain::system_memory());
}

}  // namespace
}  // namespace vestral::memory_admission::test
