// Whisper's runner options: the scheduler stays on a coarse GPU lane and goes on one pinned to a
// CUDA or Vulkan device.
#include <gtest/gtest.h>

#include "ggml_runtime/thread_graph_state.h"
#include "models/whisper/runtime/runner_options.h"
#include "test_support.h"

namespace vestral::models::whisper {
namespace {

using ggml_runtime::BackendProvider;
using ggml_runtime::GraphBackendKind;

TEST(WhisperRunnerOptions, APinnedVulkanLaneDropsTheScheduler) {
    vestral::testing::ScopedEnv s("VESTRAL_GGML_USE_SCHEDULER", "1");
    EXPECT_TRUE(whisper_runner_options(GraphBackendKind::Gpu).use_scheduler);
    auto lane = ggml_runtime::swap_thread_graph_backend(ggml_runtime::ExactDevicePin{"Vulkan0", std::nullopt, 0, true, BackendProvider::Vulkan});
    EXPECT_FALSE(whisper_runner_options(GraphBackendKind::Gpu).use_scheduler);
    EXPECT_TRUE(whisper_runner_options(GraphBackendKind::Cpu).use_scheduler);
    ggml_runtime::set_thread_graph_backend(lane);
}

}  // namespace
}  // namespace vestral::models::whisper
