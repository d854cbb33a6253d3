// The Cohere executor as the registry holds it: its identities, its decoder states, and a request
// for another adapter refused before any owner is made.
#include <gtest/gtest.h>

#include <string>

#include "../registry/registry_fixtures.h"
#include "arch/builtin_inventory.h"
#include "models/cohere/executor.h"
#include "models/cohere/executor_error.h"

namespace vestral::models::cohere {
namespace {

TEST(CohereExecutor, AnswersForTheFamilyAndRefusesAnotherAdapter) {
    const auto pair = new_cohere_executors();
    ASSERT_TRUE(pair.batch && pair.streaming);
    EXPECT_EQ(pair.batch->executor_id(), kCohereExecutorId);
    EXPECT_EQ(pair.streaming->streaming_executor_id(), "cohere-transcribe-ggml-snapshot-streaming-executor-v1");
    const auto route = arch::adapter_route(*arch::find_builtin_descriptor("cohere-transcribe-conformer-transformer"));
    auto planner = pair.batch->decoder_state_planner(route);
    ASSERT_TRUE(planner && *planner);
    ASSERT_EQ((*planner)->components.size(), 2u);
    EXPECT_EQ((*planner)->components[0].id, "cohere.decoder.self_kv");
    EXPECT_EQ((*planner)->components[1].id, "cohere.decoder.cross_kv");

    const std::string upper = "GGML-FAMILY-COHERE-TRANSCRIBE-RUNTIME-V1";
    registry::RequestExecutionPlan plan = registry::fixtures::plan_for(route);
    plan.adapter_route.adapter_id = upper;
    auto refused = pair.batch->execute(plan);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "ggml executor 'cohere-transcribe.ggml-executor.v1' failed for adapter '" + upper +
                                               "': cohere-transcribe ggml executor requires adapter 'ggml-family-cohere-transcribe-runtime-v1', got '" +
                                               upper + "'");
}

}  // namespace
}  // namespace vestral::models::cohere
