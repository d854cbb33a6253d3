// Where the Moonshine stages run: a CPU-only scope keeps the encoder's GPU placement, unscheduled;
// only an off value of its switch moves a Vulkan GPU lane that is not pinned to one device onto the CPU.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ggml_runtime/runner_options.h"
#include "models/moonshine/runner_options.h"
#include "test_support.h"

namespace vestral::models::moonshine {
namespace {

using ggml_runtime::BackendProvider;
using ggml_runtime::GraphBackendKind;

TEST(MoonshineDecoderRunnerOptions, OnlyAnOffSwitchMovesAnUnpinnedVulkanDecoderToTheCpu) {
    struct Case {
        // No value means the switch is not set at all, which the failure message prints as
        // <unset>.
        std::optional<std::string> value;
        GraphBackendKind placement;
        BackendProvider provider;
        bool pinned;
        GraphBackendKind runs_on;
    };
    const GraphBackendKind cpu = GraphBackendKind::Cpu, gpu = GraphBackendKind::Gpu;
    // Off values match whatever their case or surrounding spaces, as "No" and " none " show. An
    // unset switch, an unknown word such as "later" and the lone byte 0xff, which is not valid
    // UTF-8, all leave the decoder on the GPU. The last rows hold the switch at "off" and change
    // one other input each: provider, pin or placement.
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
        // Set before the options are read and scoped to one pass of the loop, so no case sees the
        // value of the one before.
        const vestral::testing::ScopedEnv env("VESTRAL_MOONSHINE_ENABLE_DECODER_GPU", c.value);
        const auto o = moonshine_decoder_runner_options(c.placement, c.provider, c.pinned);
        EXPECT_EQ(o.backend_kind, c.runs_on) << c.value.value_or("<unset>") << " " << static_cast<int>(c.provider) << " " << c.pinned;
        // Only a decoder left on the GPU is held to running without the scheduler; a CPU result is
        // not checked for it.
        if (o.backend_kind != cpu) {
            EXPECT_FALSE(o.use_scheduler);
        }
    }
}

TEST(MoonshineEncoderRunnerOptions, ACpuOnlyScopeKeepsTheGpuPlacementUnscheduled) {
    const auto mode = ggml_runtime::swap_native_execution_mode(ggml_runtime::NativeExecutionMode::CpuOnly);
    const auto restored = moonshine_runner_options(GraphBackendKind::Gpu);
    // The earlier mode goes back before the expectations, so a failure here cannot leave later
    // tests in CPU-only mode.
    ggml_runtime::swap_native_execution_mode(mode);
    EXPECT_EQ(restored.backend_kind, GraphBackendKind::Gpu);
    EXPECT_FALSE(restored.use_scheduler);
    // 1048576 bytes is 1024 * 1024, one MiB.
    EXPECT_EQ(restored.context_bytes, 1048576u);
}

}  // namespace
}  // namespace vestral::models::moonshine
