// The retained-byte tally keeps the first failure of a run of parts, the caller's own or an overflow.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/retained_bytes.h"

namespace vestral {
namespace {

constexpr std::uint64_t kMax = ~std::uint64_t{0};

TEST(RetainedByteTally, SumsThePartsAndKeepsTheFirstFailure) {
    RetainedByteTally sum(10);
    sum.add_capacity("list", 3, 8);
    sum.add_entries("map", 2, 16);
    sum.add_bytes("name", 5);
    EXPECT_EQ(sum.total().value(), 71u);

    const struct {
        const char* what;
        void (*run)(RetainedByteTally&);
        const char* error;
    } cases[] = {
        {"capacity overflow, then a sum overflow",
         [](RetainedByteTally& t) { t.add_capacity("list", kMax, 2), t.add_bytes("name", kMax); },
         "list Vec capacity byte count overflowed"},
        {"sum overflow, then a capacity overflow",
         [](RetainedByteTally& t) { t.add_bytes("name", kMax), t.add_capacity("list", kMax, 2); },
         "name retained system-memory byte sum overflowed"},
        {"entries overflow, then a failure of the caller's own",
         [](RetainedByteTally& t) { t.add_entries("map", kMax, 2), t.fail("own"); },
         "map byte count overflowed"},
        {"the caller's own, then an overflow", [](RetainedByteTally& t) { t.fail("own"), t.add_bytes("name", kMax); }, "own"},
    };
    for (const auto& c : cases) {
        RetainedByteTally t(1);
        c.run(t);
        ASSERT_FALSE(t.total()) << c.what;
        EXPECT_EQ(t.total().error(), c.error) << c.what;
    }
}

}  // namespace
}  // namespace vestral
