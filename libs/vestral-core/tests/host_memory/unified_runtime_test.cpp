/*
 * Runs unified_quote_check over a table of quotes and build callbacks, and compares the outcome
 * with the row: the admitted state and retained bytes, or the stage failure. The succeeding build
 * callback returns the headroom it was given as its state, so the state shows which number reached
 * the build. A row gets its own failure capture, while one broker scope spans the whole table, so
 * the last check sees pending bytes left behind by any row.
 */
#include <gtest/gtest.h>

#include "host_memory/unified_runtime_admission.h"
#include "host_memory_fixtures.h"

namespace vestral::host_memory {
namespace {

using memory_admission::MemoryDomain;
using testing::BrokerScope;
using testing::FakeHost;

TEST(UnifiedQuoteCheck, TheBuildGetsTheConstructionShareAndLabelledFailuresNameTheUnifiedStage) {
    BrokerScope scope;
    FakeHost host;
    // Measures zero for any state, so an admitted_retained of 300 can't have come from the
    // measurement.
    auto measure = [](const uint64_t&) -> std::expected<std::pair<uint64_t, uint64_t>, HostBuildFailure> {
        return std::pair{0, 0};
    };
    struct Case {
        const char* name;
        uint64_t peak, retained;
        std::function<std::expected<uint64_t, UnifiedBuildFailure>(uint64_t)> build;
        std::expected<uint64_t, StageFailure> result;  // the state: the headroom the build saw
    };
    // With peak 700 and retained 300 the state comes back as 400; with both at 300 the build still
    // runs and gets 0.
    auto echo = [](uint64_t headroom) -> std::expected<uint64_t, UnifiedBuildFailure> { return headroom; };
    auto failing = [](UnifiedBuildFailure f) {
        return [f](uint64_t) -> std::expected<uint64_t, UnifiedBuildFailure> { return std::unexpected(f); };
    };
    const Case cases[] = {
        {"headroom", 700, 300, echo, 400},
        {"peak equals retained", 300, 300, echo, 0},
        {"retained above peak", 300, 301, echo,
         std::unexpected(StageFailure{"unified-runtime", "unified SystemMemory quote retained bytes exceed peak"})},
        {"labelled", 700, 300, failing(LabelledBuildFailure{"decoder", "tensor missing"}),
         std::unexpected(StageFailure{"unified-runtime", "decoder: tensor missing"})},
        {"plain text", 700, 300, failing(std::string("parse failed")),
         std::unexpected(StageFailure{"host_state_allocate", "parse failed"})},
        {"own stage", 700, 300, failing(StageFailure{"encoder", "own"}), std::unexpected(StageFailure{"encoder", "own"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ggml_runtime::StageFailureCapture capture;
        const HostStateQuote quote{"firered-llm.unified", c.peak, c.retained};
        auto admitted = unified_quote_check(quote, c.build, measure);
        if (c.result) {
            ASSERT_TRUE(admitted.has_value()) << admitted.error().detail;
            EXPECT_EQ(admitted->state, *c.result);
            EXPECT_EQ(admitted->admission.admitted_retained, c.retained);
        } else {
            ASSERT_FALSE(admitted.has_value());
            EXPECT_EQ(admitted.error(), c.result.error());
            // The build in the "own stage" row hands back a finished StageFailure, and there the
            // returned error alone is compared. In the other failing rows the first captured
            // failure must equal the returned one.
            if (c.result.error().stage != "encoder") {
                EXPECT_EQ(capture.first(), c.result.error());
            }
        }
    }
    // Refused quotes and failed builds must leave no pending system memory, just like admitted
    // ones.
    EXPECT_EQ(scope.ledger->domain_snapshot(MemoryDomain::system_memory()).pending, 0u);
}

}  // namespace
}  // namespace vestral::host_memory
