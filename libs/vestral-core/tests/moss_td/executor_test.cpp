// The registry's view of the family: a request on the seeded pack, as the kernel runs it, decoding
// step by step as the reference's whole request; on the scripted pack the planned self-attention cache, a request
// through the encoder and decoder owners to one speaker segment, the checks before the pools, and
// the prepared runtime's host quote against what it keeps.
#include <gtest/gtest.h>

#include <atomic>

#include "booked_memory.h"
#include "../nn/nn_fixture.h"
#include "arch/builtin_inventory.h"
#include "checkpoint_fixture.h"
#include "common/env.h"
#include "ggml_runtime/thread_graph_state.h"
#include "models/moss_td/decoder/decode_prompt.h"
#include "models/moss_td/executor/executor.h"
#include "models/moss_td/executor/owners.h"
#include "models/moss_td/executor/prepared_runtime.h"
#include "models/moss_td/runtime/runner_options.h"
#include "pools/checkout_pinned_actor.h"
#include "pools/owner_pool_table.h"
#include "registry/pack_handle.h"
#include "request_steps.h"
#include "simulated_gpu.h"

namespace vestral::models::moss_td {
namespace {

// A request over a constant signal, with no services and no decoder-state plan; a test that wants
// a plan sets it on the result. The source is cloned, so the request holds its own and the caller
// keeps the pack's.
registry::RequestExecutionPlan plan_for(const ggml_runtime::RuntimeSource& source, std::size_t samples) {
    registry::RequestExecutionPlan plan{.options = {},
                                        .adapter_route = arch::adapter_route(*arch::find_builtin_descriptor(kMossTdArchitecture)),
                                        .pack = {registry::clone_runtime_source(source), nullptr, nullptr},
                                        .services = nullptr,
                                        .decoder_state_plan = nullptr,
                                        .audio = {}};
    plan.audio = {audio::AudioSamples::shared(std::vector<float>(samples, 0.01f)), 16000, 1};
    return plan;
}

// The request only points at the pack handle, so the handle must outlive it. The invocation is the
// audio at hand and the envelope the longest the session declares, both at 16 kHz mono.
registry::DecoderStatePlanRequest planning(const registry::PackHandle& pack, std::uint64_t samples, std::uint64_t envelope) {
    return {.pack = &pack, .options = nullptr, .invocation = {samples, 16000, 1}, .envelope = {envelope, 16000, 1, 0}};
}

// The seeded folder's half-precision import on hi.wav as the kernel runs it.
TEST(MossTdRequest, ARequestOnTheSeededPackDecodesAsTheReferenceRequest) {
    // The reference values come from the torch side, so without torch there is nothing to compare
    // with and the test is skipped, not failed.
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const nn::test::Goldens requests((test::made_folder().path / "requests.bin").string());
    testing::request_against_references(requests, "request", test::imported_pack(), testing::float_wav_samples(test::made_folder().path / "hi.wav"), 1e-4,
                                        true);
}

// The pack and its handle are optional because they can only be made once torch is known to be
// there. Members are destroyed in reverse order, so the executors go first, while the handle and
// the pack still exist.
class MossTdExecutor : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
        // The flag asks for the scripted pack, whose decoder answers the tests' one second of
        // audio with "hi" from one speaker. The weights stay unquantized.
        pack_.emplace(test::imported_pack(pack_import::ImportQuantization::None, true));
        ASSERT_TRUE(pack_->source);
        handle_.emplace(registry::PackHandle{registry::clone_runtime_source(*pack_->source), nullptr, nullptr});
        // The fixed part of the prompt is counted with the pack's own tokenizer, so the expected
        // positions below follow a change of the prompt without new numbers.
        const MossTdTokenizer tokenizer = load_moss_td_tokenizer(pack_->metadata).value();
        fixed_ = count_moss_td_prompt_fixed_tokens(tokenizer).value();
    }
    std::optional<test::OpenedPack> pack_;
    std::optional<registry::PackHandle> handle_;
    std::uint64_t fixed_ = 0;
    registry::BuiltinExecutorPair pair_ = new_moss_td_executors();
};

TEST_F(MossTdExecutor, OneSecondIsOneSpeakerSegmentPlannedAsItsPromptAndBudget) {
    const registry::AdapterRoute route = plan_for(*pack_->source, 1).adapter_route;
    // One second of audio in a session of up to two: the state is planned for the first and
    // reserved for the second.
    auto planned = pair_.batch->plan_decoder_state(route, planning(*handle_, 16'000, 32'000));
    ASSERT_TRUE(planned) << planned.error().to_string();
    ASSERT_EQ((*planned)->planned->states.size(), 1u);
    const auto& [logical, reserve] = (*planned)->planned->states.front();
    EXPECT_EQ(logical.state_id, "moss-td.decoder.self_kv");
    // 13 audio rows, no marker, a budget of 23 + 128; the cache holds all but the last token.
    EXPECT_EQ(logical.positions, 13 + fixed_ + 151 - 1);
    // The reserve follows the envelope. Two seconds give 100 encoder positions, or 25 rows of
    // four, and a budget of 2 * 23 + 128 = 174.
    EXPECT_EQ(reserve.positions, 25 + fixed_ + 174 - 1);

    const std::string speaker = "SPEAKER_01";
    const std::vector<config::Segment> one{{0.0f, 1.0f, "hi", speaker, speaker, {}, {}, {}}};
    // A request may come without a plan or carry the one made above; both must give the same text,
    // segments and stop reason.
    registry::RequestExecutionPlan unplanned = plan_for(*pack_->source, 16'000);
    registry::RequestExecutionPlan carried = plan_for(*pack_->source, 16'000);
    carried.decoder_state_plan = *planned;
    // The baseline is taken after planning and before the first request, so the difference is what
    // the requests leave booked.
    const std::uint64_t before = vestral::testing::booked_bytes_in_scope();
    for (const registry::RequestExecutionPlan* request : {&unplanned, &carried}) {
        auto result = pair_.batch->execute(*request);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, "hi");
        EXPECT_EQ(result->segments, one);
        EXPECT_EQ(result->stop, registry::decode_stop_for_reason(decoding::DecodeStopReason::EndToken));
    }
    // Released, the pack leaves nothing of what its requests booked.
    EXPECT_GT(vestral::testing::booked_bytes_in_scope(), before);
    // The pack is released by its content id, not by the handle. What the requests kept for reuse
    // has to go with it, which brings the booked bytes back to the exact baseline.
    pair_.batch->release_pack(ggml_runtime::runtime_source_content_id(*pack_->source));
    EXPECT_EQ(vestral::testing::booked_bytes_in_scope(), before);
    pair_.batch->release_all();
}

TEST_F(MossTdExecutor, ChecksBeforeThePoolsRefuseWithTheirTexts) {
    const std::string prefix = "ggml executor 'moss-transcribe-diarize.ggml-executor.v0' failed for adapter 'ggml-family-moss-transcribe-diarize-runtime-v1': ";
    // The version in the id is the only change. The outer text names the adapter the request asked
    // for, the inner one also the adapter this executor serves.
    auto other = plan_for(*pack_->source, 16'000);
    other.adapter_route.adapter_id = "ggml-family-moss-transcribe-diarize-runtime-v2";
    EXPECT_EQ(pair_.batch->execute(other).error().to_string(),
              "ggml executor 'moss-transcribe-diarize.ggml-executor.v0' failed for adapter 'ggml-family-moss-transcribe-diarize-runtime-v2': "
              "moss-transcribe-diarize executor requires adapter 'ggml-family-moss-transcribe-diarize-runtime-v1', got "
              "'ggml-family-moss-transcribe-diarize-runtime-v2'");
    EXPECT_EQ(pair_.batch->execute(plan_for(*pack_->source, 0)).error().to_string(), prefix + "moss-transcribe-diarize requires non-empty audio");
    EXPECT_EQ(pair_.batch->execute(plan_for(*pack_->source, 960'001)).error().to_string(),
              prefix + "moss-transcribe-diarize one invocation contains 960001 samples, exceeding the product envelope 960000 samples");

    // A plan made for two seconds does not hold the cache of one.
    auto two = pair_.batch->plan_decoder_state(other.adapter_route, planning(*handle_, 32'000, 32'000));
    ASSERT_TRUE(two);
    // The request needs 13 rows and a budget of 151, the plan was made for 25 rows and 174. A plan
    // that is too large is refused like one that is too small, since the spans must be equal.
    auto mismatched = plan_for(*pack_->source, 16'000);
    mismatched.decoder_state_plan = *two;
    EXPECT_EQ(pair_.batch->execute(mismatched).error().to_string(),
              prefix + fmt::format("moss-transcribe-diarize decoder-state capacity contract failed: causal decoder runtime measured {} KV positions, "
                                   "but the planner proved {}",
                                   13 + fixed_ + 150, 25 + fixed_ + 173));

    // 100 samples beyond the envelope, or another rate, fail before any quote.
    const std::string outside = "decoder invocation lies outside its declared session envelope";
    auto beyond = pair_.batch->plan_decoder_state(other.adapter_route, planning(*handle_, 16'100, 16'000));
    ASSERT_FALSE(beyond);
    EXPECT_NE(beyond.error().to_string().find(outside), std::string::npos) << beyond.error().to_string();
    // 100 samples are well within the envelope's count, so the differing rate alone has to cause
    // the refusal.
    auto rate = planning(*handle_, 100, 16'000);
    rate.invocation.sample_rate_hz = 8000;
    auto other_rate = pair_.batch->plan_decoder_state(other.adapter_route, rate);
    ASSERT_FALSE(other_rate);
    EXPECT_NE(other_rate.error().to_string().find(outside), std::string::npos) << other_rate.error().to_string();
}

TEST_F(MossTdExecutor, ThePreparedQuoteCoversWhatTheRuntimeKeeps) {
    // The quote is made from the metadata alone, before anything is built, and the id given here
    // ends its resource id.
    auto quote = quote_moss_td_prepared_runtime(pack_->metadata, "test:moss");
    ASSERT_TRUE(quote) << quote.error().detail;
    EXPECT_EQ(quote->resource_id, "prepared-runtime:vestral_core::models::moss_transcribe_diarize::prepared_runtime::MossTdPreparedRuntime:test:moss");
    auto built = build_moss_td_prepared_runtime(pack_->metadata);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->fixed_prompt_tokens, fixed_);
    const std::uint64_t kept = measure_moss_td_prepared_runtime(*built).value();
    // What is booked ahead must be an upper bound of what the built runtime measures, so this is a
    // comparison and not an equality; the peak is quoted as twice the kept bytes.
    EXPECT_GE(quote->retained_bytes, kept);
    EXPECT_EQ(quote->peak_bytes, 2 * quote->retained_bytes);
}

// A batch request placed on the GPU of a full-device lane runs both stages on one owner of a
// simulated CUDA device and says what the CPU owners say, also after a failed build of that
// owner; the owner takes only direct stages.
TEST_F(MossTdExecutor, AFullDeviceBatchRequestRunsBothStagesOnTheDevice) {
    using ggml_runtime::GraphBackendKind;
    // The scheduler switch is off because the shared owner refuses scheduled stages, as the end of
    // this test shows.
    const vestral::testing::ScopedEnv direct("VESTRAL_GGML_USE_SCHEDULER", "0");
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    // The device pin and the execution mode outlive this test unless they are put back, so the old
    // mode is kept for that.
    ggml_runtime::set_thread_graph_backend(ggml_runtime::ExactDevicePin{"CUDA0", std::nullopt, 0, true, ggml_runtime::BackendProvider::Cuda});
    const auto mode = ggml_runtime::swap_native_execution_mode(ggml_runtime::NativeExecutionMode::FullDevice);
    registry::RequestExecutionPlan request = plan_for(*pack_->source, 16'000);
    request.placement.placement_class = registry::PlacementClass::Gpu;
    // A device that refuses buffers fails the owner's build; the pool serves the next request.
    ggml_test_faults faults{};
    // The first request meets a device that gives no buffers, the second the same device with the
    // fault cleared. Both go through the same executor, so a failed build that stayed in the pool
    // would spoil the second.
    faults.fail_buffer_alloc = true;
    ggml_test_device_set_faults(device.get(), &faults);
    auto failed = pair_.batch->execute(request);
    faults.fail_buffer_alloc = false;
    ggml_test_device_set_faults(device.get(), &faults);
    auto result = pair_.batch->execute(request);
    // Mode and device are restored before the first ASSERT: a failing one returns from the test at
    // once and would leave them set for the tests that follow.
    ggml_runtime::swap_native_execution_mode(mode);
    ggml_runtime::set_thread_graph_backend(ggml_runtime::LaneDevice{});
    ASSERT_FALSE(failed);
    // The failure surfaces as the encoder's, the first stage to need the shared owner.
    EXPECT_NE(failed.error().to_string().find("moss-transcribe-diarize encoder failed: "), std::string::npos) << failed.error().to_string();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->text, "hi");
    ASSERT_EQ(result->segments.size(), 1u);
    EXPECT_EQ(result->segments[0].speaker, "SPEAKER_01");
    // The CPU owners would give the same text, so only the device's count of computes shows that
    // the work ran there.
    EXPECT_GT(ggml_test_device_get_counters(device.get()).computes, 0u);
    // The device ends with this function, but the executors belong to the fixture and live longer.
    // The owners on the device must therefore be released here.
    pair_.batch->release_all();

    auto prepared = std::make_shared<const MossTdPreparedRuntime>(build_moss_td_prepared_runtime(pack_->metadata).value());
    ggml_runtime::GraphRunnerOptions gpu;
    gpu.backend_kind = GraphBackendKind::Gpu;
    ggml_runtime::GraphRunnerOptions scheduled = gpu;
    scheduled.use_scheduler = true;
    const std::string refused = "moss-transcribe-diarize unified-runtime runtime ownership failed: MOSS unified runtime quote requires direct GPU stages";
    // Each pair spoils one stage, by default options that do not name the GPU or by a scheduler,
    // and leaves the other direct on the GPU. One wrong stage is enough to refuse the quote.
    for (const auto& [encoder, decoder] : {std::pair{ggml_runtime::GraphRunnerOptions{}, gpu}, {gpu, ggml_runtime::GraphRunnerOptions{}}, {scheduled, gpu}, {gpu, scheduled}}) {
        EXPECT_EQ(quote_moss_td_unified_owner(*handle_, prepared, encoder, decoder).error(), refused);
    }
    auto quote = quote_moss_td_unified_owner(*handle_, prepared, gpu, gpu);
    ASSERT_TRUE(quote) << quote.error();
    EXPECT_EQ(quote->host_state.resource_id, "moss-td-unified-runtime:" + ggml_runtime::runtime_source_content_id(handle_->source));
    // The kept bytes count one weights struct for each of the pack's two decoder layers.
    EXPECT_EQ(quote->retained_bytes, 2 * sizeof(nn::LlmDecoderLayerWeights));
}

// Owners of one pack and lane built with other runner options are other owners; the same options
// take the idle owner back.
TEST_F(MossTdExecutor, OwnersAreKeptApartByTheirRunnerOptions) {
    using EncoderActor = actors::PinnedActorOwner<MossTdEncoderOwner>;
    const auto pool = pools::new_named_owner_pool<MossTdOwnerKey, EncoderActor>(kMossTdEncoderOwnerName);
    const auto prepared = std::make_shared<const MossTdPreparedRuntime>(build_moss_td_prepared_runtime(pack_->metadata).value());
    ggml_runtime::GraphRunnerOptions one = moss_td_encoder_runner_options(ggml_runtime::GraphBackendKind::Cpu, {});
    // The two option sets differ in the thread count alone, the smallest difference that must
    // still keep owners apart.
    one.cpu_threads = 1;
    ggml_runtime::GraphRunnerOptions two = one;
    two.cpu_threads = 2;
    std::atomic<int> builds = 0;
    // The order one, two, one, two asks for each set again after the other was used, so a pool
    // that kept only the latest owner would build more than twice.
    for (const ggml_runtime::GraphRunnerOptions* options : {&one, &two, &one, &two}) {
        auto quote = [&] { return quote_moss_td_encoder_owner(*handle_, prepared, *options); };
        auto build = [&builds](MossTdOwnerQuote q) {
            ++builds;
            return build_moss_td_encoder_owner(std::move(q));
        };
        // The runner options are part of the key, along with the source. Without them the second
        // checkout would get an owner built for one thread.
        const auto key = pools::runtime_owner_key<MossTdStageOptions>(handle_->source, {}, {*options, {}});
        // The checkout lasts for one pass of the loop, so the owner is idle again when its options
        // return. Held longer, it would not be free and the third pass could not take it back.
        auto checkout = pools::checkout_pinned_actor(pool, key, std::nullopt, quote, build, [](execution::PinnedRuntimeActorError e) { return e.to_string(); });
        ASSERT_TRUE(checkout) << checkout.error();
    }
    EXPECT_EQ(builds, 2);
}

TEST(MossTdRunnerOptions, HybridCudaAndVulkanLanesPlaceTheStagesByTheirSwitches) {
    using ggml_runtime::BackendProvider;
    using ggml_runtime::GraphBackendKind;
    using Mode = ggml_runtime::NativeExecutionMode;
    // The switch is unset for the test whatever the caller's environment holds, since the first
    // expectations depend on its absence.
    const testing::ScopedEnv no_scheduler("VESTRAL_GGML_USE_SCHEDULER", std::nullopt);
    const auto cpu = moss_td_encoder_runner_options(GraphBackendKind::Cpu, {});
    EXPECT_EQ(cpu.node_capacity, 16384u);
    EXPECT_GE(cpu.context_bytes, ggml_runtime::graph_context_bytes(16384));
    EXPECT_GE(cpu.context_bytes, 1u << 20);

    struct Case {
        Mode mode;
        BackendProvider provider;
        std::optional<std::string> decoder_gpu;
        GraphBackendKind decoder;
    };
    // Without the switch a hybrid Vulkan lane decodes on the CPU and a hybrid CUDA lane on the
    // GPU. "on" and "off" override that, and a value that is neither, such as "maybe", leaves the
    // provider's default.
    const Case cases[] = {
        {Mode::Hybrid, BackendProvider::Vulkan, std::nullopt, GraphBackendKind::Cpu},
        {Mode::Hybrid, BackendProvider::Vulkan, "on", GraphBackendKind::Gpu},
        {Mode::Hybrid, BackendProvider::Cuda, std::nullopt, GraphBackendKind::Gpu},
        {Mode::Hybrid, BackendProvider::Cuda, "off", GraphBackendKind::Cpu},
        {Mode::Hybrid, BackendProvider::Cuda, "maybe", GraphBackendKind::Gpu},
    };
    for (const Case& c : cases) {
        // Scoped to one pass, so the value of one case is gone before the next, and an empty
        // option unsets the variable.
        const testing::ScopedEnv decoder_gpu("VESTRAL_MOSS_TD_ENABLE_DECODER_GPU", c.decoder_gpu);
        const auto o = moss_td_decoder_runner_options(GraphBackendKind::Gpu, {c.mode, c.provider});
        EXPECT_EQ(o.backend_kind, c.decoder) << static_cast<int>(c.provider) << " " << c.decoder_gpu.value_or("unset");
        EXPECT_FALSE(o.use_scheduler);
    }
    // Another mode or provider keeps the shared decoder options.
    EXPECT_EQ(moss_td_decoder_runner_options(GraphBackendKind::Gpu, {Mode::FullDevice, BackendProvider::Vulkan}),
              ggml_runtime::narrow_stage_runner_options(GraphBackendKind::Gpu));
    EXPECT_EQ(moss_td_decoder_runner_options(GraphBackendKind::Gpu, {Mode::Hybrid, BackendProvider::Metal}),
              ggml_runtime::narrow_stage_runner_options(GraphBackendKind::Gpu));

    // The encoder schedules on those lanes only when the scheduler switch is set and on.
    EXPECT_FALSE(moss_td_encoder_runner_options(GraphBackendKind::Gpu, {Mode::Hybrid, BackendProvider::Cuda}).use_scheduler);
    // This sets the variable that the guard at the top unset. The guards unwind in reverse order,
    // so the outer one has the last word on what is left after the test.
    const testing::ScopedEnv scheduler("VESTRAL_GGML_USE_SCHEDULER", "yes");
    EXPECT_TRUE(moss_td_encoder_runner_options(GraphBackendKind::Gpu, {Mode::Hybrid, BackendProvider::Cuda}).use_scheduler);
    // The decoder follows the same switch; in the cases above, with the switch unset, it did not
    // schedule.
    EXPECT_TRUE(moss_td_decoder_runner_options(GraphBackendKind::Gpu, {Mode::Hybrid, BackendProvider::Cuda}).use_scheduler);
}

// Set at run time, the scheduler switch lives in the engine's overlay and not in the process environment.
TEST(MossTdRunnerOptions, TheSchedulerSwitchInTheOverlayAloneSchedulesTheEncoder) {
    using ggml_runtime::NativeExecutionMode;
    // With the variable unset in the environment, the overlay is the only place the "on" can come
    // from.
    const testing::ScopedEnv unset("VESTRAL_GGML_USE_SCHEDULER", std::nullopt);
    set_env_overlay("VESTRAL_GGML_USE_SCHEDULER", "on");
    EXPECT_TRUE(moss_td_encoder_runner_options(ggml_runtime::GraphBackendKind::Gpu, {NativeExecutionMode::Hybrid, ggml_runtime::BackendProvider::Cuda}).use_scheduler);
    // The overlay has no scope guard, so it is cleared by hand or later tests would see the switch
    // on. The check above is an EXPECT, so this line is reached even when it fails.
    set_env_overlay("VESTRAL_GGML_USE_SCHEDULER", std::nullopt);
}

}  // namespace
}  // namespace vestral::models::moss_td
