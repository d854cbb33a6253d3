// The runner options both stages build with: room for 16384 nodes, and the metadata context to hold them.
#include <gtest/gtest.h>

#include "models/cohere/runner_options.h"

namespace vestral::models::cohere {
namespace {

using ggml_runtime::GraphBackendKind;

TEST(CohereRunnerOptions, RoomForTheEncoderNodes) {
    const auto o = cohere_runner_options(GraphBackendKind::Cpu);
    EXPECT_EQ(o.node_capacity, 16384u);
    EXPECT_EQ(o.context_bytes, ggml_runtime::graph_context_bytes(16384));
}

}  // namespace
}  // namespace vestral::models::cohere
