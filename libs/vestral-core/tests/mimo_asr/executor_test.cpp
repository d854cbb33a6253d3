// The registry's view of the family: a request on the seeded pack, as the kernel runs it, decodes
// step by step as the reference's whole request; a request on the chain pack becomes one segment
// over the whole audio, concurrent requests on one key all answer, a panicking stage retires its
// owner, and the checks before any pool work refuse with their texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "booked_memory.h"
#include "arch/builtin_inventory.h"
#include "memory_admission/execution_scope_reads.h"
#include "models/mimo_asr/executor/executor.h"
#include "pack_fixture.h"
#include "registry/pack_handle.h"
#include "request_steps.h"
#include "simulated_gpu.h"
#include "streamed_pcm.h"

namespace vestral::models::mimo_asr::test {
namespace {

registry::RequestExecutionPlan plan_for(const ggml_runtime::RuntimeSource& source, std::vector<float> samples, std::uint32_t rate = 16000) {
    registry::RequestExecutionPlan plan{.options = {},
                                        .adapter_route = arch::adapter_route(*arch::find_builtin_descriptor("mimo-asr")),
                                        .pack = {registry::clone_runtime_source(source), nullptr, nullptr},
                                        .services = nullptr,
                                        .decoder_state_plan = nullptr,
                                        .audio = {}};
    plan.audio = {audio::AudioSamples::shared(std::move(samples)), rate, 1};
    return plan;
}

std::vector<float> tone(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
    return out;
}

using MimoExecutor = MimoPack;

// A few of the reference's 431 steps have top-1 margins within twice the bound: there the token is
// not held to the reference's, but the decode must still go the reference's way.
TEST_F(MimoExecutor, ARequestOnTheSeededPackDecodesAsTheReferenceRequest) {
    testing::TempDir dir;
    const auto observed = vestral::testing::request_against_references(reference(), "request", write_pack(dir.path() / "tiny.vstr", tiny_metadata(), tiny_tensors()),
                                                                       vestral::testing::float_wav_samples(made_folder().path / "speech.wav"), 1e-4, false);
    ASSERT_TRUE(observed.result && observed.result->decode_detail);
    const auto& kept = reference()["request.kept"].values;
    EXPECT_EQ(observed.result->decode_detail->token_ids, std::vector<std::uint32_t>(kept.begin(), kept.end()));
}

TEST_F(MimoExecutor, ARequestIsOneSegmentOverTheAudioAndConcurrentRequestsAllAnswer) {
    testing::TempDir dir;
    auto source = ggml_runtime::open_runtime_source(write_pack(dir.path() / "chain.gguf", tiny_metadata(), chain_tensors()));
    ASSERT_TRUE(source);
    const auto pair = new_mimo_asr_executors();
    const std::uint64_t before = vestral::testing::booked_bytes_in_scope();
    auto result = pair.batch->execute(plan_for(*source, tone(24000)));
    ASSERT_TRUE(result) << result.error().to_string();
    // Released, the pack leaves nothing of what its requests booked.
    EXPECT_GT(vestral::testing::booked_bytes_in_scope(), before);
    pair.batch->release_pack(ggml_runtime::runtime_source_content_id(*source));
    EXPECT_EQ(vestral::testing::booked_bytes_in_scope(), before);
    EXPECT_EQ(result->text, "hi");
    ASSERT_EQ(result->segments.size(), 1u);
    EXPECT_EQ(result->segments[0].start, 0.0f);
    EXPECT_FLOAT_EQ(result->segments[0].end, 1.5f);
    EXPECT_EQ(result->segments[0].text, "hi");

    // Each request thread runs in the test program's scope, as the kernel's request threads run in theirs.
    const execution::NativeExecutionScope scope = *execution::current_native_execution_scope();
    std::vector<std::string> texts(3);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        threads.emplace_back([&, i] {
            const auto entered = execution::enter_native_execution_scope(scope);
            auto r = pair.batch->execute(plan_for(*source, tone(16000 + 4000 * i)));
            texts[i] = r ? r->text : r.error().to_string();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(texts, (std::vector<std::string>{"hi", "hi", "hi"}));
    EXPECT_LE(vestral::testing::threads_named("vestral-mimo-as"), 2u) << "one key holds at most two owners";
    pair.batch->release_all();
}

// The backend class is part of the key: a device request never borrows the CPU owner, and a
// repeated one reuses its own.
TEST_F(MimoExecutor, ARequestOfAnotherBackendClassGetsAnOwnerOfItsOwn) {
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    testing::TempDir dir;
    auto source = ggml_runtime::open_runtime_source(write_pack(dir.path() / "chain.gguf", tiny_metadata(), chain_tensors()));
    ASSERT_TRUE(source);
    const auto pair = new_mimo_asr_executors();
    auto cpu = plan_for(*source, tone(16000));
    auto gpu = plan_for(*source, tone(16000));
    gpu.placement.placement_class = registry::PlacementClass::Gpu;
    std::vector<std::size_t> owners;
    for (const auto* plan : {&cpu, &gpu, &gpu, &cpu}) {
        auto result = pair.batch->execute(*plan);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, "hi");
        owners.push_back(vestral::testing::threads_named("vestral-mimo-as"));
    }
    EXPECT_EQ(owners, (std::vector<std::size_t>{1, 2, 2, 2}));
    pair.batch->release_all();
}

// A live session decodes under the placement it was started with: a device session's owner is the
// one a device request takes, and a CPU request gets another.
TEST_F(MimoExecutor, ALiveSessionsOwnerIsBuiltForItsPlacement) {
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    testing::TempDir dir;
    auto source = ggml_runtime::open_runtime_source(write_pack(dir.path() / "chain.gguf", tiny_metadata(), chain_tensors()));
    ASSERT_TRUE(source);
    const auto pair = new_mimo_asr_executors();
    const execution::ExecutionLaneKey lane = execution::select_execution_device(execution::LaneBackend::Gpu);
    registry::StreamingSessionRequest request{.adapter_route = arch::adapter_route(*arch::find_builtin_descriptor("mimo-asr")),
                                              .session_id = "live",
                                              .architecture_id = "mimo-asr",
                                              .pack = registry::PackHandle{registry::clone_runtime_source(*source), nullptr, nullptr},
                                              .placement_class = registry::PlacementClass::Gpu,
                                              .services = std::make_shared<execution::NativeExecutionServices>(),
                                              .lane_key = lane};
    auto started = pair.streaming->start_session(request);
    ASSERT_TRUE(started) << started.error().to_string();
    auto finals = vestral::testing::streamed_final_text(**started, vestral::testing::pcm16_samples(tone(24000)));
    ASSERT_TRUE(finals) << finals.error();
    EXPECT_EQ(*finals, "hi");
    EXPECT_EQ(vestral::testing::threads_named("vestral-mimo-as"), 1u);
    auto gpu = plan_for(*source, tone(16000));
    gpu.lane = lane;
    gpu.placement.placement_class = registry::PlacementClass::Gpu;
    auto cpu = gpu;
    cpu.placement.placement_class = registry::PlacementClass::Cpu;
    // Run as the session's decodes run: under its services and on its lane.
    const auto entered = execution::capture_and_enter_request_scope(*request.services);
    const execution::PreviousRequestLaneKey on_lane(lane);
    std::vector<std::size_t> owners;
    for (const auto* plan : {&gpu, &cpu}) {
        auto result = pair.batch->execute(*plan);
        ASSERT_TRUE(result) << result.error().to_string();
        owners.push_back(vestral::testing::threads_named("vestral-mimo-as"));
    }
    EXPECT_EQ(owners, (std::vector<std::size_t>{1, 2}));
    pair.batch->release_all();
}

// A stage that panics on the actor retires its owner: the runtime it left broken is never taken again.
TEST_F(MimoExecutor, AStageThatPanicsRetiresItsOwner) {
    testing::TempDir dir;
    auto source = ggml_runtime::open_runtime_source(write_pack(dir.path() / "chain.gguf", tiny_metadata(), chain_tensors()));
    ASSERT_TRUE(source);
    std::atomic<int> runs = 0;
    const auto pair = new_mimo_asr_executors([&](MimoPreparedRuntime& rt, std::span<const float> samples, std::uint32_t rate, std::uint64_t planned,
                                                 const ggml_runtime::JobCancelToken& control) -> std::expected<MimoJobOutput, MimoExecutorError> {
        if (runs++ == 0) {
            rt.llm.context_length = 0;
            throw std::runtime_error("injected");
        }
        return run_mimo_asr_job(rt, samples, rate, planned, control);
    });
    auto panicked = pair.batch->execute(plan_for(*source, tone(16000)));
    ASSERT_FALSE(panicked);
    EXPECT_NE(panicked.error().to_string().find("pinned runtime actor operation panicked: injected"), std::string::npos) << panicked.error().to_string();
    auto next = pair.batch->execute(plan_for(*source, tone(16000)));
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->text, "hi");
    EXPECT_EQ(runs, 2);
    pair.batch->release_all();
}

TEST_F(MimoExecutor, ChecksBeforeThePoolRefuseWithTheirTexts) {
    testing::TempDir dir;
    auto source = ggml_runtime::open_runtime_source(write_pack(dir.path() / "chain.gguf", tiny_metadata(), chain_tensors()));
    ASSERT_TRUE(source);
    const auto pair = new_mimo_asr_executors();
    const std::string prefix = "ggml executor 'mimo-asr.ggml-executor.v0' failed for adapter ";
    auto other = plan_for(*source, tone(16000));
    other.adapter_route.adapter_id = "ggml-family-mimo-asr-runtime-v2";
    EXPECT_EQ(pair.batch->execute(other).error().to_string(),
              prefix + "'ggml-family-mimo-asr-runtime-v2': mimo-asr executor requires adapter 'ggml-family-mimo-asr-runtime-v1', got 'ggml-family-mimo-asr-runtime-v2'");
    EXPECT_EQ(pair.batch->execute(plan_for(*source, tone(480001))).error().to_string(),
              prefix + "'ggml-family-mimo-asr-runtime-v1': mimo-asr audio duration 30.0s exceeds the 30s per-chunk cap");
}

}  // namespace
}  // namespace vestral::models::mimo_asr::test
