// Where the Moonshine decoder runs: only an off value of its switch moves a Vulkan GPU lane that is
// not pinned to one device onto the CPU.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "models/moonshine/runner_options.h"
#include "test_support.h"

namespace vestral::models::moonshine {
namespace {

using ggml_runtime::BackendProvider;
using ggml_runtime::GraphBackendKind;

TEST(MoonshineDecoderRunnerOptions, OnlyAnOffSwitchMovesAnUnpinnedVulkanDecoderToTheCpu) {
    struct Case {
        std::optional<std::string> value;
        GraphBackendKind placement;
        BackendProvider provider;
        bool pinned;
        GraphBackendKind runs_on;
    };
    const GraphBackendKind cpu = GraphBackendKind::Cpu, gpu = GraphBackendKind::Gpu;
    const Case cases[] = {
        {"off", gpu, BackendProvider::Vulkan, false, cpu},   {"0", gpu, BackendProvider::Vulkan, false, cpu},
        {"No", gpu, BackendProvider::Vulkan, false, cpu},    {" none ", gpu, BackendProvider::Vulkan, false, cpu},
        {"false", gpu, BackendProvider::Vulkan, false, cpu}, {"1", gpu, BackendProvider::Vulkan, false, gpu},
        {std::nullopt, gpu, BackendProvider::Vulkan, false, gpu}, {"later", gpu, BackendProvider::Vulkan, false, gpu},
        {"\xff", gpu, BackendProvider::Vulkan, false, gpu},  {"off", gpu, BackendProvider::Cuda, false, gpu},
        {"off", gpu, BackendProvider::Hip, false, gpu},      {"off", gpu, BackendProvider::Vulkan, true, gpu},
        {"off", cpu, BackendProvider::Vulkan, false, cpu},
    };
    for (const Case& c : cases) {
        const vestral::testing::ScopedEnv env("VESTRAL_MOONSHINE_ENABLE_DECODER_GPU", c.value);
        const auto o = moonshine_decoder_runner_options(c.placement, c.provider, c.pinned);
        EXPECT_EQ(o.backend_kind, c.runs_on) << c.value.value_or("<unset>") << " " << static_cast<int>(c.provider) << " " << c.pinned;
        if (o.backend_kind != cpu) {
            EXPECT_FALSE(o.use_scheduler);
        }
    }
}

}  // namespace
}  // namespace vestral::models::moonshine
