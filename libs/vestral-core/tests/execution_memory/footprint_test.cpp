/*
 * Checks how phase_footprint_sums folds resource footprints into one peak and one retained figure
 * per memory domain, and how domain_claim_from_footprint turns such a sum into a claim. Footprints
 * are added up within a phase, and the domain then takes its largest phase, not the total over
 * phases. Unusable input comes back as an error whose exact text is compared.
 */
#include <gtest/gtest.h>

#include "ledger_fixture.h"
#include "memory_admission/resource_footprint.h"

namespace vestral::memory_admission::test {
namespace {

ResourceFootprint fp(std::string id, uint64_t peak, uint64_t retained, uint8_t phases,
                     MemoryDomain domain = MemoryDomain::system_memory()) {
    return {peak, retained, std::move(id), std::move(domain), FootprintClass::Exact, phases};
}

TEST(PhaseFootprints, DomainTakesItsWorstPhase) {
    // The mask bits select phases. In the overlapping case bit 0 holds only a (100, 10) while bit
    // 1 holds a and b (150, 60), so the second phase sets the result; the disjoint pair gives 40,
    // not 70. Bit 6 adds nothing to the sums although its id is still listed, and an id given
    // twice is listed once.
    struct Case {
        const char* name;
        std::vector<ResourceFootprint> footprints;
        uint64_t peak, retained;
        std::vector<std::string> ids;
    } cases[] = {
        {"overlapping", {fp("a", 100, 10, 0b11), fp("b", 50, 50, 0b10)}, 150, 60, {"a", "b"}},
        {"disjoint", {fp("x", 40, 40, 0b01), fp("y", 30, 30, 0b10)}, 40, 40, {"x", "y"}},
        {"bit 6 only", {fp("z", 40, 40, 0b1000000)}, 0, 0, {"z"}},
        {"repeated id", {fp("w", 1, 1, 1), fp("w", 2, 2, 2)}, 2, 2, {"w"}},
    };
    for (const auto& c : cases) {
        auto out = phase_footprint_sums(c.footprints);
        ASSERT_TRUE(out.has_value()) << c.name;
        ASSERT_EQ(out->size(), 1u) << c.name;
        EXPECT_EQ(out->at(0).peak, c.peak) << c.name;
        EXPECT_EQ(out->at(0).retained, c.retained) << c.name;
        EXPECT_EQ(out->at(0).resource_ids, c.ids) << c.name;
    }
}

TEST(PhaseFootprints, DomainsComeInDomainOrderAndBecomeClaims) {
    // This footprint goes in ahead of a, yet the ids come out sorted as a+b, and the device
    // precedes system memory although s came first. One provisional member makes the whole claim
    // provisional.
    auto provisional = fp("b", 5, 1, 1, device("gpu", 0));
    provisional.footprint_class = FootprintClass::Provisional;
    auto out = phase_footprint_sums({fp("s", 1, 1, 1), provisional, fp("a", 2, 2, 1, device("gpu", 0))});
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ(out->at(1).domain, MemoryDomain::system_memory());
    DomainClaim c = domain_claim_from_footprint(out->at(0), 7, 9, ObservationConfidence::Heuristic);
    EXPECT_EQ(c.resource_id, "a+b");
    EXPECT_EQ(c.peak, 7u);
    EXPECT_EQ(c.retained, 3u);
    EXPECT_TRUE(c.provisional);
    EXPECT_FALSE(c.cohort.has_value());
    EXPECT_FALSE(c.observed_peak.has_value());
    EXPECT_EQ(c.free_bytes, 7u);
    EXPECT_EQ(c.total_bytes, 9u);
}

TEST(PhaseFootprints, RefusalTable) {
    auto unproven = fp("u", 1, 1, 1);
    unproven.footprint_class = FootprintClass::Unproven;
    auto no_retained = fp("w", 5, 0, 1);
    no_retained.retained.reset();
    // With a at the largest uint64_t value, adding b's single byte in the same phase would wrap to
    // 0, so the sum has to be refused.
    const uint64_t max = UINT64_MAX;
    struct Case {
        const char* name;
        std::vector<ResourceFootprint> footprints;
        const char* text;
    } cases[] = {
        {"blank", {fp(" \t", 1, 1, 1)}, "memory resource id must not be empty"},
        {"no phase", {fp(" p ", 1, 1, 0)}, "memory resource ' p ' has no live execution phase"},
        {"unproven", {unproven}, "memory capacity is unproven for resource 'u'"},
        {"no retained", {no_retained}, "memory resource 'w' has invalid incremental commitment: peak=Some(5), retained=None"},
        {"retained above", {fp("w", 1, 2, 1)}, "memory resource 'w' has invalid incremental commitment: peak=Some(1), retained=Some(2)"},
        {"peak overflow", {fp("a", max, 0, 1), fp("b", 1, 0, 1)}, "memory planning arithmetic overflowed during phase footprint peak sum"},
    };
    for (const auto& c : cases) {
        auto out = phase_footprint_sums(c.footprints);
        ASSERT_FALSE(out.has_value()) << c.name;
        EXPECT_EQ(out.error().to_string(), c.text) << c.name;
    }
}

}  // namespace
}  // namespace vestral::memory_admission::test
