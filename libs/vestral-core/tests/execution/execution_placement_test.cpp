/*
 * Checks the verdict of observe_execution_placement on whether an attempt's computed nodes landed
 * where its lane allows. A table pairs a provider and a placement with a telemetry summary, and
 * one loop feeds each row to the function. An empty result accepts the attempt; a failure carries
 * a sentence that names the provider, the placement and the observed node counts.
 */
#include <gtest/gtest.h>

#include "execution/execution_placement.h"

namespace vestral::execution {
namespace {

using ggml_runtime::BackendProvider;

// One scheduler compute is set whatever the node map holds. That count separates ran_on({}), which
// fails with "no backend nodes", from a default TelemetrySummary, which passes because nothing was
// computed.
ggml_runtime::TelemetrySummary ran_on(std::map<std::string, uint64_t> nodes) {
    ggml_runtime::TelemetrySummary t;
    t.scheduler_computes = 1;
    t.count_map_a = std::move(nodes);
    return t;
}

TEST(ExecutionPlacement, AnAttemptMustRunOnItsProviderAndOnlyAHybridLaneMayUseTheCpu) {
    struct Case {
        const char* name;
        BackendProvider provider;
        LanePlacement placement;
        ggml_runtime::TelemetrySummary telemetry;
        const char* detail;  // nullptr: passes
    };
    // The map sorts its keys, so {"CUDA0", 10}, {"CPU", 3} is expected back as "CPU=3, CUDA0=10".
    const Case cases[] = {
        {"hybrid cuda with cpu nodes", BackendProvider::Cuda, LanePlacement::Hybrid, ran_on({{"CUDA0", 10}, {"CPU", 3}}), nullptr},
        {"full-device cuda with cpu nodes", BackendProvider::Cuda, LanePlacement::FullDevice, ran_on({{"CUDA0", 10}, {"CPU", 3}}),
         "selected provider cuda with FullDevice placement observed CPU=3, CUDA0=10"},
        {"nodes only elsewhere", BackendProvider::Vulkan, LanePlacement::Hybrid, ran_on({{"CPU", 4}}),
         "selected provider vulkan with Hybrid placement observed CPU=4"},
        {"another accelerator", BackendProvider::Cuda, LanePlacement::Hybrid, ran_on({{"CUDA0", 4}, {"Vulkan0", 1}}),
         "selected provider cuda with Hybrid placement observed CUDA0=4, Vulkan0=1"},
        {"computes without backends", BackendProvider::Cuda, LanePlacement::FullDevice, ran_on({}),
         "selected provider cuda with FullDevice placement observed no backend nodes"},
        {"an unnameable provider", BackendProvider::Accelerator, LanePlacement::Hybrid, ran_on({{"CPU", 4}}),
         "selected provider accelerator with Hybrid placement observed CPU=4"},
        {"cpu-only lanes are not checked", BackendProvider::Cpu, LanePlacement::CpuOnly, ran_on({{"CUDA0", 4}}), nullptr},
        {"nothing computed", BackendProvider::Cuda, LanePlacement::FullDevice, ggml_runtime::TelemetrySummary{}, nullptr},
    };
    for (const Case& c : cases) {
        auto failure = observe_execution_placement(c.provider, c.placement, c.telemetry);
        // Has to be an assert: an unexpected failure would otherwise go on to compare its text
        // with a null detail.
        ASSERT_EQ(failure.has_value(), c.detail != nullptr) << c.name;
        if (!failure) continue;
        EXPECT_EQ(failure->detail, c.detail) << c.name;
        EXPECT_EQ(failure->stage, "execution-placement") << c.name;
        EXPECT_EQ(failure->kind, 3) << c.name;
    }
}

}  // namespace
}  // namespace vestral::execution
