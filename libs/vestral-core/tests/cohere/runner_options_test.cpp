// The runner options the unified lane's check reads: a CPU-only scope keeps the GPU placement, the
// encoder has room for 16384 nodes, and a forced decoder runs unscheduled on the CPU.
#include <gtest/gtest.h>

#include "ggml_runtime/runner_options.h"
#include "models/cohere/runner_options.h"

namespace vestral::models::cohere {
namespace {

using ggml_runtime::GraphBackendKind;

TEST(CohereRunnerOptions, KeptPlacementEncoderNodesAndForcedCpu) {
    const auto mode = ggml_runtime::swap_native_execution_mode(ggml_runtime::NativeExecutionMode::CpuOnly);
    EXPECT_EQ(cohere_runner_options_b(GraphBackendKind::Gpu).backend_kind, GraphBackendKind::Gpu);
    EXPECT_EQ(cohere_runner_options_a(GraphBackendKind::Gpu, false).backend_kind, GraphBackendKind::Gpu);
    ggml_runtime::swap_native_execution_mode(mode);
    EXPECT_EQ(cohere_runner_options_b(GraphBackendKind::Cpu).node_capacity, 16384u);
    const auto forced = cohere_runner_options_a(GraphBackendKind::Gpu, true);
    EXPECT_EQ(forced.backend_kind, GraphBackendKind::Cpu);
    EXPECT_FALSE(forced.use_scheduler);
}

}  // namespace
}  // namespace vestral::models::cohere
