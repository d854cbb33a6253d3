// The Cohere executor as the registry holds it: its identities, its decoder states, a request for
// another adapter refused before any owner is made, and requests on the overfit model's pack.
#include <gtest/gtest.h>

#include <string>

#include "../registry/registry_fixtures.h"
#include "arch/builtin_inventory.h"
#include "models/cohere/executor.h"
#include "models/cohere/executor_error.h"
#include "overfit_pack.h"
#include "registry/pack_handle.h"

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

// A carrying request hands on its previous context followed by what it generated, the newest 64.
TEST(CohereExecutor, ACarryingRequestHandsOnItsContextAndTokens) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const auto pair = new_cohere_executors();
    registry::RequestExecutionPlan plan = registry::fixtures::plan_for(arch::adapter_route(*arch::find_builtin_descriptor("cohere-transcribe-conformer-transformer")));
    plan.pack = {registry::clone_runtime_source(testing::overfit_source()), nullptr, nullptr};
    plan.audio = testing::wav_audio(testing::kOverfitDir / "hello_world.wav");
    auto plain = pair.batch->execute(plan);
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_EQ(plain->text, "hello world");
    EXPECT_FALSE(plain->next_prompt_token_ids);

    std::vector<std::uint32_t> previous(70, 18);
    plan.options.prompt_token_ids = previous;
    plan.options.previous_context = registry::PreviousContextOptions{.cap = true, .carry = true};
    auto carried = pair.batch->execute(plan);
    ASSERT_TRUE(carried) << carried.error().to_string();
    ASSERT_TRUE(carried->next_prompt_token_ids && carried->decode_detail);
    previous.insert(previous.end(), carried->decode_detail->token_ids.begin(), carried->decode_detail->token_ids.end());
    EXPECT_EQ(*carried->next_prompt_token_ids, std::vector<std::uint32_t>(previous.end() - 64, previous.end()));
    EXPECT_FALSE(carried->decode_detail->token_ids.empty());
}

}  // namespace
}  // namespace vestral::models::cohere
