// The unified device owner: its handle quotes, the rule that admits its two runtimes, and requests
// pinned to a simulated device that run encoder and decoder on it with the split route's text.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <limits>
#include <string>

#include "../registry/registry_fixtures.h"
#include "arch/builtin_inventory.h"
#include "device_lane_runs.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "ggml_runtime/thread_graph_state.h"
#include "models/cohere/executor.h"
#include "models/cohere/runner_options.h"
#include "models/cohere/unified_owner.h"
#include "overfit_pack.h"
#include "owner_pair.h"
#include "registry/pack_handle.h"
#include "simulated_gpu.h"

namespace vestral::models::cohere {
namespace {

CohereHyperparameters layers(std::uint64_t encoder, std::uint64_t decoder) {
    CohereHyperparameters h;
    h.encoder_n_layers = encoder;
    h.decoder_n_layers = decoder;
    return h;
}

// The overfit model's request for its hello-world clip.
registry::RequestExecutionPlan hello_world_plan() {
    registry::RequestExecutionPlan plan =
        registry::fixtures::plan_for(arch::adapter_route(*arch::find_builtin_descriptor("cohere-transcribe-conformer-transformer")));
    plan.pack = {registry::clone_runtime_source(testing::overfit_source()), nullptr, nullptr};
    plan.audio = testing::wav_audio(testing::kOverfitDir / "hello_world.wav");
    return plan;
}

TEST(CohereUnifiedQuote, CountsTheHandleListsAndNamesTheResidentSpans) {
    EXPECT_EQ(quote_cohere_decoder_handles(layers(0, 8)).value(), 3840u);
    CohereDecoderPlan plan;
    plan.self.resident = 448;
    plan.cross.resident = 750;
    auto quote = quote_cohere_unified_owner("abc", layers(18, 8), plan);
    ASSERT_TRUE(quote) << quote.error();
    EXPECT_EQ(quote->resource_id, "cohere-unified-runtime:abc:self=448:cross=750");
    EXPECT_EQ(quote->retained_bytes, 13920u);
    EXPECT_EQ(quote->peak_bytes, 13920u);

    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        CohereHyperparameters h;
        std::string error;
    };
    for (const Case& c : {Case{layers(kMax / 560 + 1, 8), "cohere encoder runtime handle quote overflowed"},
                          Case{layers(2, kMax / 416 + 1), "cohere decoder runtime layer handles quote overflowed"},
                          Case{layers(kMax / 560, kMax / 480), "cohere unified retained bytes overflowed"}}) {
        auto refused = quote_cohere_unified_owner("abc", c.h, plan);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
}

// Both runtimes direct on the device first, then one binding: the first condition that fails is named.
TEST(CohereUnifiedRule, LanesThenTheOneWeightBinding) {
    using K = ggml_runtime::GraphBackendKind;
    int backend = 0, other_backend = 0, context = 0, other_context = 0;
    const CohereRuntimeLane good{K::Gpu, false, {true, &backend, &context}};
    const std::string prefix = "cohere-transcribe unified-runtime runtime ownership failed: ";
    const std::string coalesce = prefix + "unified Cohere runtime did not coalesce its pack-wide weight binding";
    struct Case {
        CohereRuntimeLane encoder, decoder;
        std::string error;  // empty: admitted
    };
    const Case cases[] = {
        {good, good, ""},
        {{K::Gpu, true, {false, &backend, &context}}, good,
         prefix + "unified Cohere runtime lane drift: expected (Gpu, false), encoder=(Gpu, true), decoder=(Gpu, false)"},
        {good, {K::Cpu, false, {false, &backend, &context}}, prefix + "unified Cohere runtime lane drift: expected (Gpu, false), encoder=(Gpu, false), decoder=(Cpu, false)"},
        {good, {K::Gpu, false, {true, &backend, nullptr}}, coalesce},
        {good, {K::Gpu, false, {true, &other_backend, &context}}, coalesce},
        {good, {K::Gpu, false, {true, &backend, &other_context}}, coalesce},
    };
    for (const Case& c : cases) {
        auto checked = check_cohere_unified_runtime(c.encoder, c.decoder);
        EXPECT_EQ(checked ? std::string() : fmt_cohere_executor_error(checked.error()), c.error);
    }
}

// Runs `work` on a thread of its own under the caller's scope, pinned to the simulated device,
// inside a candidate attempt that commits.
template <class Work>
auto on_pinned_device(Work work) {
    return std::async(std::launch::async, [work, scope = *execution::current_native_execution_scope()]() mutable {
               const auto previous = execution::enter_native_execution_scope(scope);
               ggml_runtime::set_thread_graph_backend(ggml_runtime::ExactDevicePin{"CUDA0", std::nullopt, 0, true, ggml_runtime::BackendProvider::Cuda});
               auto attempt = execution::begin_candidate_attempt();
               auto result = work();
               execution::finish_candidate_attempt(std::move(attempt), true);
               ggml_runtime::set_thread_graph_backend(ggml_runtime::LaneDevice{});
               return result;
           })
        .get();
}

TEST(CohereUnifiedOwner, BuiltOnTheDeviceItKeepsItsHandleBytesAndTranscribesTheClip) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    auto pair = testing::owner_pair(testing::overfit_source());
    ASSERT_TRUE(pair) << fmt_cohere_executor_error(pair.error());
    const std::shared_ptr<const CoherePreparedRuntime> prepared = pair->encoder.prepared;
    const CohereHyperparameters& h = prepared->hparams;
    const std::string text = on_pinned_device([&]() -> std::string {
        const CohereDecoderPlan plan = cohere_request_plan(h, h.decoder_max_ctx, 1);
        auto quote = quote_cohere_unified_owner("test:overfit", h, plan);
        if (!quote) return quote.error();
        const std::uint64_t quoted = quote->retained_bytes;
        auto owner = build_cohere_unified_owner({std::move(*quote), quoted, {registry::clone_runtime_source(testing::overfit_source()), nullptr, nullptr},
                                                 prepared, plan, cohere_stage_runners(ggml_runtime::GraphBackendKind::Gpu)});
        if (!owner) return owner.error().message;
        // The lists hold exactly their layers: what was measured is what was quoted.
        EXPECT_EQ(owner->retained_host_bytes, h.encoder_n_layers * 560 + h.decoder_n_layers * 480);
        EXPECT_EQ(cohere_unified_retained_handle_bytes(*owner->encoder.encoder, *owner->decoder.decoder).value(), quoted);
        const std::uint64_t computes = ggml_test_device_get_counters(device.get()).computes;
        const CohereOwnerRequest request{testing::wav_audio(testing::kOverfitDir / "hello_world.wav"), {}, false, std::nullopt};
        auto encoded = encode_cohere_owner_request(owner->encoder, request);
        if (!encoded) return encoded.error().message;
        auto decoded = decode_cohere_owner_request(owner->decoder, *encoded, request, {});
        if (!decoded) return decoded.error().message;
        // The encoder graph and every decoder step ran on the device.
        EXPECT_GT(ggml_test_device_get_counters(device.get()).computes, computes + decoded->tokens.size());
        return decoded->text;
    });
    EXPECT_EQ(text, "hello world");
}

// A batch request pinned to the device takes one unified owner, reused by the next; its text and
// tokens are those of the split route on the host.
TEST(CohereExecutor, APinnedDeviceRequestRunsOnTheUnifiedOwnerWithTheSplitRoutesResult) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    const auto pair = new_cohere_executors();
    registry::RequestExecutionPlan plan = hello_world_plan();
    auto split = pair.batch->execute(plan);
    ASSERT_TRUE(split) << split.error().to_string();
    ASSERT_TRUE(split->decode_detail);
    plan.placement.placement_class = registry::PlacementClass::Gpu;
    for (int round = 0; round < 2; ++round) {
        const std::uint64_t computes = ggml_test_device_get_counters(device.get()).computes;
        auto unified = on_pinned_device([&] { return pair.batch->execute(plan); });
        ASSERT_TRUE(unified) << unified.error().to_string();
        EXPECT_EQ(unified->text, "hello world");
        ASSERT_TRUE(unified->decode_detail);
        EXPECT_EQ(unified->decode_detail->token_ids, split->decode_detail->token_ids);
        EXPECT_GT(ggml_test_device_get_counters(device.get()).computes, computes);
        // The split route's encoder and decoder owners, and one unified owner (thread names are cut to 15 bytes).
        EXPECT_EQ(vestral::testing::threads_named("vestral-cohere-"), 3u) << "round " << round;
    }
    pair.batch->release_all();
}

// A CPU-only scope keeps the stages' device placement, unscheduled, whatever the scheduler switch
// says: the lane's check and the runtimes read the same presets, so a pinned request runs on the
// unified owner on the device instead of failing on a lane drift.
TEST(CohereExecutor, UnderACpuOnlyScopeAPinnedRequestStillRunsOnTheUnifiedOwner) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    registry::RequestExecutionPlan plan = hello_world_plan();
    plan.placement.placement_class = registry::PlacementClass::Gpu;
    for (const char* scheduler : {"1", "0"}) {
        const vestral::testing::ScopedEnv switched{"VESTRAL_GGML_USE_SCHEDULER", scheduler};
        const auto pair = new_cohere_executors();
        const std::uint64_t computes = ggml_test_device_get_counters(device.get()).computes;
        auto result = on_pinned_device([&] {
            const auto mode = ggml_runtime::swap_native_execution_mode(ggml_runtime::NativeExecutionMode::CpuOnly);
            auto executed = pair.batch->execute(plan);
            ggml_runtime::swap_native_execution_mode(mode);
            return executed;
        });
        ASSERT_TRUE(result) << "scheduler=" << scheduler << ": " << result.error().to_string();
        EXPECT_EQ(result->text, "hello world");
        EXPECT_GT(ggml_test_device_get_counters(device.get()).computes, computes) << "scheduler=" << scheduler;
        pair.batch->release_all();
    }
}

// An idle unified owner serves only the runner options it was built with: a job that takes others
// gets an owner of its own, and one that takes the first's again takes the first's idle owner.
TEST(CohereExecutor, AnIdleUnifiedOwnerServesOnlyTheRunnerOptionsItWasBuiltWith) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    registry::RequestExecutionPlan plan = hello_world_plan();
    plan.placement.placement_class = registry::PlacementClass::Gpu;
    const auto pair = new_cohere_executors();
    EXPECT_EQ(vestral::testing::owner_threads_after_jobs(*pair.batch, plan, "vestral-cohere-"), (std::vector<std::size_t>{1, 2, 2}));
    pair.batch->release_all();
}

}  // namespace
}  // namespace vestral::models::cohere
