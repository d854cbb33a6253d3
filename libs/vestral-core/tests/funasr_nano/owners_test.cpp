// The FunASR-Nano executor's error texts, the unified owner's rule on its runners, the decoder's
// host-state quote and its failure as the checkout's, a scheduled unified build refused, a decode
// job's room for its budget, and the unified owner on a simulated CUDA device giving the split
// owners' text for a batch request on a pinned device lane, owners per placement, dropping the
// runtime, and two owners per key.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <thread>

#include "checkpoint_fixture.h"
#include "device_lane_runs.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "ggml_runtime/thread_graph_state.h"
#include "models/funasr_nano/encoder/runner_options.h"
#include "models/funasr_nano/executor/executor.h"
#include "models/funasr_nano/executor/owners.h"
#include "models/funasr_nano/executor/request.h"
#include "pools/runtime_owner_key.h"
#include "registry/pack_handle.h"
#include "simulated_gpu.h"

namespace vestral::models::funasr_nano {
namespace {

using K = FunasrNanoExecutorError::Kind;

TEST(FunasrNanoExecutorError, EveryStageHasItsText) {
    const std::pair<FunasrNanoExecutorError, std::string> cases[] = {
        {{K::RuntimeFamilyMismatch, "ggml-family-funasr-nano-runtime-v2"},
         "funasr-nano executor requires adapter 'ggml-family-funasr-nano-runtime-v1', got 'ggml-family-funasr-nano-runtime-v2'"},
        {{K::RuntimeMetadata, "x"}, "funasr-nano runtime metadata contract failed: x"},
        {{K::Tokenizer, "x"}, "funasr-nano tokenizer materialization failed: x"},
        {{K::AudioTooLong, {}, {}, 40.0000625f}, "funasr-nano audio duration 40.0s exceeds the upstream 40.0s hard cap"},
        {{K::Frontend, "x"}, "funasr-nano frontend failed: x"},
        {{K::Encoder, "x"}, "funasr-nano encoder failed: x"},
        {{K::Adapter, "x"}, "funasr-nano adapter failed: x"},
        {{K::DecodePrompt, "x"}, "funasr-nano decode prompt failed: x"},
        {{K::PromptEmbedding, "x"}, "funasr-nano prompt embedding splice failed: x"},
        {{K::DecoderStateCapacity, "x"}, "funasr-nano decoder-state capacity contract failed: x"},
        {{K::Decoder, "x"}, "funasr-nano decoder failed: x"},
        {{K::RuntimeOwnership, "x", "unified-decoder"}, "funasr-nano unified-decoder runtime ownership failed: x"},
        {{K::GreedyDecode, "x"}, "funasr-nano greedy decode failed: x"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(FunasrNanoUnifiedRule, LanesFirstThenRetainedThenCoalescedBindings) {
    using B = FunasrNanoRunnerBinding;
    constexpr auto kGpu = ggml_runtime::GraphBackendKind::Gpu;
    int backend = 0, weights = 0, other = 0;
    const B direct{kGpu, false, &backend, &weights};
    const std::string prefix = "funasr-nano runtime metadata contract failed: unified FunASR-Nano ";
    struct Case {
        B encoder, adapter, decoder;
        std::string text;  // empty: accepted
    };
    const Case cases[] = {
        {direct, direct, direct, ""},
        // A scheduled decoder is refused before the adapter's foreign binding is looked at.
        {direct, B{kGpu, false, &backend, &other}, B{kGpu, true, &backend, &weights}, "runtime requires direct GPU encoder, adapter, and decoder lanes"},
        {B{ggml_runtime::GraphBackendKind::Cpu, false, &backend, &weights}, direct, direct, "runtime requires direct GPU encoder, adapter, and decoder lanes"},
        {B{kGpu, false, &backend, nullptr}, direct, direct, "encoder did not retain a loaded weight binding"},
        {direct, direct, B{kGpu, false, &backend, nullptr}, "decoder did not retain a loaded weight binding"},
        {direct, B{kGpu, false, &backend, &other}, direct, "runtime did not coalesce its pack-wide weight binding"},
        {direct, direct, B{kGpu, false, &other, &weights}, "runtime did not coalesce its pack-wide weight binding"},
    };
    for (const auto& c : cases) {
        auto checked = check_funasr_nano_unified_runtime(c.encoder, c.adapter, c.decoder);
        EXPECT_EQ(checked ? std::string() : checked.error().to_string(), c.text.empty() ? "" : prefix + c.text);
    }
}

class FunasrNanoOwners : public test::FunasrNanoChainPack {
protected:
    registry::RequestExecutionPlan plan(std::size_t samples) const {
        registry::RequestExecutionPlan p{.options = {},
                                         .adapter_route = {},
                                         .pack = {registry::clone_runtime_source(*source), nullptr, nullptr},
                                         .services = nullptr,
                                         .decoder_state_plan = nullptr,
                                         .audio = {audio::AudioSamples::shared(test::tone(samples)), 16000, 1}};
        p.adapter_route.adapter_id = kFunasrNanoAdapterId;
        return p;
    }
    const vestral::testing::ScopedEnv in_process{"VESTRAL_GGUF_C_PARSER_SANDBOX", "off"};
};

// The decoder owner admits what the built decoder keeps on the host, measured on it: its layer-handle
// table, its logits head and its token embedding, not the figure its quote priced from the pack.
TEST_F(FunasrNanoOwners, TheDecoderAdmissionSettlesOnTheBuiltDecodersHostBytes) {
    auto records = read_funasr_nano_pack_records(*source);
    ASSERT_TRUE(records) << records.error().to_string();
    auto quote = quote_funasr_nano_decoder(*source, records->llm);
    ASSERT_TRUE(quote) << quote.error().to_string();
    auto built = measure_funasr_nano_decoder_host_state(*source, records->llm, ggml_runtime::GraphBackendKind::Cpu, *quote);
    ASSERT_TRUE(built) << built.error().to_string();
    const qwen_decoder::QwenLogitsHead& head = built->decoder.logits_head;
    auto table = decoding::quote_mapped_token_embedding_bytes(built->embedding);
    ASSERT_TRUE(table) << table.error();
    const std::uint64_t kept = built->decoder.layers.capacity() * sizeof(nn::LlmDecoderLayerWeights) +
                               4 * (head.norm.capacity() + head.output.capacity()) + *table;
    EXPECT_EQ(quote_funasr_nano_logits_and_embedding(built->decoder, built->embedding), kept);
    EXPECT_EQ(built->admission.admitted_retained, kept);
}

TEST_F(FunasrNanoOwners, TheDecoderQuoteNamesThePackAndPricesItsHostHalf) {
    auto records = read_funasr_nano_pack_records(*source);
    ASSERT_TRUE(records) << records.error().to_string();
    auto quote = quote_funasr_nano_decoder(*source, records->llm);
    ASSERT_TRUE(quote) << quote.error().to_string();
    EXPECT_EQ(quote->resource_id, "funasr-nano-decoder-runtime:" + ggml_runtime::runtime_source_content_id(*source));
    // At least the host logits head: the output matrix of V rows and its norm, in f32.
    EXPECT_GE(quote->retained_bytes, (records->llm.vocab_size + 1) * records->llm.d_model * 4);
    EXPECT_GE(quote->peak_bytes, quote->retained_bytes);
    records->llm.n_heads = 3;  // does not divide the width
    auto refused = quote_funasr_nano_decoder(*source, records->llm);
    ASSERT_FALSE(refused);
    const std::string rejected = "funasr-nano decoder runtime ownership failed: funasr-nano decoder geometry rejected by shared Qwen contract: ";
    EXPECT_EQ(refused.error().to_string().find(rejected), 0u) << refused.error().to_string();
}

TEST_F(FunasrNanoOwners, AFailedQuoteIsTheCheckoutsErrorAndAScheduledUnifiedBuildIsRefused) {
    const vestral::testing::ScopedEnv scheduled{"VESTRAL_GGML_USE_SCHEDULER", "1"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    auto records = read_funasr_nano_pack_records(*source);
    ASSERT_TRUE(records) << records.error().to_string();
    auto inputs = [&](FunasrNanoLlmMetadata llm) {
        return FunasrNanoOwnerInputs{{registry::clone_runtime_source(*source), nullptr, nullptr}, records->encoder, records->adaptor, llm,
                                     ggml_runtime::GraphBackendKind::Gpu};
    };
    const auto key = pools::runtime_owner_key<pools::OneFlag>(*source, {}, {});
    auto decoders = pools::new_named_owner_pool<FunasrNanoDecoderRuntimeKey, actors::PinnedActorOwner<FunasrNanoDecoderOwner>>("vestral-funasr-nano-decoder-owner", 1ull << 40);
    FunasrNanoLlmMetadata bad = records->llm;
    bad.n_heads = 3;
    auto unquoted = checkout_exclusive_owner_funasr_decoder(decoders, key, inputs(bad));
    ASSERT_FALSE(unquoted);
    EXPECT_EQ(unquoted.error().to_string().find("funasr-nano decoder runtime ownership failed: funasr-nano decoder geometry rejected"), 0u)
        << unquoted.error().to_string();
    // All three runtimes are built, then refused for the scheduler behind their runners.
    auto unified = pools::new_named_owner_pool<FunasrNanoUnifiedRuntimeKey, actors::PinnedActorOwner<FunasrNanoUnifiedRuntime>>("vestral-funasr-nano-unified-gpu-owner", 1ull << 40);
    auto refused = checkout_exclusive_owner_funasr_unified(unified, key, inputs(records->llm),
                                                           funasr_nano_stage_runner_options(ggml_runtime::GraphBackendKind::Gpu));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "funasr-nano runtime metadata contract failed: unified FunASR-Nano runtime requires direct GPU encoder, adapter, and decoder lanes");
}

TEST_F(FunasrNanoOwners, AWrongRuntimeFamilyAndAPlanOfOtherPositionsAreRefused) {
    const auto executors = new_funasr_nano_executors();
    registry::RequestExecutionPlan request = plan(16000);
    request.adapter_route.adapter_id = "ggml-family-funasr-nano-runtime-v2";
    auto mismatch = executors.batch->execute(request);
    ASSERT_FALSE(mismatch);
    EXPECT_NE(mismatch.error().to_string().find("requires adapter 'ggml-family-funasr-nano-runtime-v1', got 'ggml-family-funasr-nano-runtime-v2'"),
              std::string::npos);

    // One second gives 17 LFR rows and 3 audio rows; the plan proves one position more than the request measures.
    request = plan(16000);
    auto records = read_funasr_nano_pack_records(*source);
    ASSERT_TRUE(records);
    auto prompt = build_funasr_nano_prompt_tokens(*records->tokenizer, 3);
    ASSERT_TRUE(prompt);
    const std::uint64_t measured = prompt->ids.size() + 511;
    const registry::DecoderStateAllocation logical{kFunasrNanoSelfKvState, measured + 1, records->llm.max_positions, {}, std::nullopt,
                                                   registry::DecoderStateKind::SelfAttentionKv};
    registry::PlannedDecoderState planned;
    planned.states.push_back({logical, logical});
    request.decoder_state_plan = std::make_shared<const registry::DecoderStatePlan>(registry::DecoderStatePlan{{}, {}, std::move(planned)});
    auto refused = executors.batch->execute(request);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find(fmt::format("funasr-nano decoder-state capacity contract failed: causal decoder runtime measured {} KV "
                                                           "positions, but the planner proved {}",
                                                           measured, measured + 1)),
              std::string::npos)
        << refused.error().to_string();
    executors.batch->release_all();
}

// A request without a plan: the prompt and the 512-token budget may fill the context, not pass it.
TEST_F(FunasrNanoOwners, ADecodeJobMayFillTheDecoderContextButNotPassIt) {
    auto records = read_funasr_nano_pack_records(*source);
    ASSERT_TRUE(records);
    const std::uint64_t prompt = build_funasr_nano_prompt_tokens(*records->tokenizer, 1)->ids.size();
    records->llm.max_positions = prompt + kFunasrNanoGenerationBudget;
    auto fits = funasr_nano_decode_job(*records, {{0.0f}, 1}, nullptr);
    ASSERT_TRUE(fits) << fits.error().to_string();
    EXPECT_EQ(fits->planned_positions, prompt + kFunasrNanoGenerationBudget - 1);
    --records->llm.max_positions;
    auto refused = funasr_nano_decode_job(*records, {{0.0f}, 1}, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("funasr-nano runtime metadata contract failed: decoder state 'funasr-nano.decoder.self_kv' semantic context requires "
                          "prompt {} + generation 512 = {} positions, exceeding model cap {}",
                          prompt, prompt + 512, prompt + 511));
}

TEST_F(FunasrNanoOwners, APinnedDeviceBatchRequestOnTheUnifiedOwnerSaysWhatTheSplitOwnersSay) {
    const vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    const auto executors = new_funasr_nano_executors();
    registry::RequestExecutionPlan request = plan(16000);
    auto split = executors.batch->execute(request);
    ASSERT_TRUE(split) << split.error().to_string();
    EXPECT_EQ(split->text, "hi");
    ASSERT_EQ(split->segments.size(), 1u);
    EXPECT_EQ(split->segments[0].end, 1.0f);

    request.placement.placement_class = registry::PlacementClass::Gpu;
    ggml_runtime::set_thread_graph_backend(ggml_runtime::ExactDevicePin{"CUDA0", std::nullopt, 0, true, ggml_runtime::BackendProvider::Cuda});
    auto attempt = execution::begin_candidate_attempt();
    auto unified = executors.batch->execute(request);
    execution::finish_candidate_attempt(std::move(attempt), true);
    ASSERT_TRUE(unified) << unified.error().to_string();
    EXPECT_EQ(unified->text, split->text);
    EXPECT_EQ(unified->stop, split->stop);
    EXPECT_GT(ggml_test_device_get_counters(device.get()).computes, 0u);
    executors.batch->release_all();
    ggml_runtime::set_thread_graph_backend(ggml_runtime::LaneDevice{});
}

// Owner threads of all three kinds share this name prefix (names are cut at 15 characters).
std::size_t owner_threads() { return vestral::testing::threads_named("vestral-funasr-"); }

// The scope's execution mode lives on the request's thread, where the lane's check reads it, and
// not on the owner's actor: a pinned request under a CPU-only or a full-device scope runs on the
// unified owner on the device, whatever the scheduler switch says.
TEST_F(FunasrNanoOwners, UnderACpuOnlyOrFullDeviceScopeAPinnedRequestRunsOnTheUnifiedOwner) {
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    registry::RequestExecutionPlan request = plan(16000);
    request.placement.placement_class = registry::PlacementClass::Gpu;
    for (const auto& [mode, scheduler, label] : vestral::testing::kScopesAndSchedulers) {
        const vestral::testing::ScopedEnv switched{"VESTRAL_GGML_USE_SCHEDULER", scheduler};
        const auto executors = new_funasr_nano_executors();
        const std::uint64_t computes = ggml_test_device_get_counters(device.get()).computes;
        auto unified = vestral::testing::execute_pinned_under(*executors.batch, request, mode);
        ASSERT_TRUE(unified) << label << ": " << unified.error().to_string();
        EXPECT_EQ(unified->text, "hi") << label;
        // Only the unified owner's thread: the split owners were never built.
        EXPECT_EQ(owner_threads(), 1u) << label;
        EXPECT_GT(ggml_test_device_get_counters(device.get()).computes, computes) << label;
        executors.batch->release_all();
    }
}

// An idle unified owner serves only the runner options it was built with: a job that takes others
// gets an owner of its own, and one that takes the first's again takes the first's idle owner.
TEST_F(FunasrNanoOwners, AnIdleUnifiedOwnerServesOnlyTheRunnerOptionsItWasBuiltWith) {
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    registry::RequestExecutionPlan request = plan(16000);
    request.placement.placement_class = registry::PlacementClass::Gpu;
    const auto executors = new_funasr_nano_executors();
    EXPECT_EQ(vestral::testing::owner_threads_after_jobs(*executors.batch, request, "vestral-funasr-"), (std::vector<std::size_t>{1, 2, 2}));
    executors.batch->release_all();
}

// The device placement byte is part of both keys: a GPU request never borrows the owners a CPU
// request built, a repeated one reuses its own, and dropping the runtime ends every idle owner.
TEST_F(FunasrNanoOwners, TwoPlacementsGiveTwoOwnersAndDroppingTheRuntimeEndsThem) {
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    const auto executors = new_funasr_nano_executors();
    registry::RequestExecutionPlan cpu = plan(16000);
    registry::RequestExecutionPlan gpu = plan(16000);
    gpu.placement.placement_class = registry::PlacementClass::Gpu;
    std::vector<std::size_t> owners;
    for (const auto* request : {&cpu, &gpu, &gpu, &cpu}) {
        auto result = executors.batch->execute(*request);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, "hi");
        owners.push_back(owner_threads());
    }
    EXPECT_EQ(owners, (std::vector<std::size_t>{2, 4, 4, 4})) << "an encoder-adapter and a decoder owner per placement";
    executors.batch->release_all();
    EXPECT_EQ(owner_threads(), 0u);
    auto again = executors.batch->execute(cpu);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(owner_threads(), 2u) << "a dropped owner is built again";
    executors.batch->release_all();
}

// Two owners per key: a third checkout waits while both are out and is then served by the one
// given back, with no third owner built.
TEST_F(FunasrNanoOwners, AThirdCheckoutOfOneKeyWaitsForOneOfTheTwoOwners) {
    auto records = read_funasr_nano_pack_records(*source);
    ASSERT_TRUE(records) << records.error().to_string();
    auto pool = pools::new_named_owner_pool<FunasrNanoRuntimeKey, actors::PinnedActorOwner<FunasrNanoEncoderAdapterRuntime>>("vestral-funasr-nano-encoder-adapter-owner", 1ull << 40);
    const auto key = pools::runtime_owner_key<pools::NoExtras>(*source, {});
    auto checkout = [&] {
        return checkout_exclusive_owner_funasr_encoder_adapter(
            pool, key, {{registry::clone_runtime_source(*source), nullptr, nullptr}, records->encoder, records->adaptor, records->llm, {}});
    };
    using Checkout = FunasrNanoOwnerCheckout<FunasrNanoEncoderAdapterRuntime, FunasrNanoRuntimeKey>;
    auto thread_of = [](Checkout& c) { return c.owner().actor_handle->owner_thread_id(); };
    std::optional<Checkout> first, second;
    if (auto c = checkout()) first.emplace(std::move(*c));
    if (auto c = checkout()) second.emplace(std::move(*c));
    ASSERT_TRUE(first && second);
    const std::thread::id returned = thread_of(*first);
    EXPECT_NE(returned, thread_of(*second));

    std::atomic<bool> served = false;
    std::thread::id third_thread;
    std::thread third([&] {
        auto c = checkout();
        served = true;
        if (c) third_thread = thread_of(*c);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(served) << "a third owner was handed out";
    EXPECT_EQ(pool.pool->instances(key), 2u);
    first.reset();
    third.join();
    EXPECT_EQ(third_thread, returned);
    EXPECT_EQ(owner_threads(), 2u);
    second.reset();
    pools::clear_exclusive_owner_pool(pool.pool);
}

}  // namespace
}  // namespace vestral::models::funasr_nano
