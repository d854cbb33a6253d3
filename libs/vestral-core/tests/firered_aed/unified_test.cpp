// The FireRed AED unified owner on a simulated CUDA device: a batch request on a pinned device
// lane runs both halves on it (a device that refuses buffers fails that owner's build) and gets
// the split owners' tokens; its quote joins the split quotes; a scheduled runner is refused.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "aed_fixture.h"
#include "device_lane_runs.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "ggml_runtime/thread_graph_state.h"
#include "models/firered_aed/executor/executor.h"
#include "models/firered_aed/executor/unified_owner.h"
#include "registry/pack_handle.h"
#include "simulated_gpu.h"

namespace vestral::models::firered_aed {
namespace {

std::vector<float> clip_samples() { return testing::float_wav_samples(test::aed_folder() / "chirp.wav"); }

TEST(FireRedAedUnifiedQuote, JoinsTheSplitQuotesAndNamesItsOverflows) {
    FireRedConfig c;
    c.encoder_n_layers = 2;
    c.d_model = 32;
    c.decoder_n_layers = 2;
    c.vocab_size = 100;
    const FireRedAedKvPlan plan{{10, 63, 64}, {10, 800, 800}};
    auto encoder = quote_firered_aed_encoder_layers("/p.vstr", 2);
    auto decoder = quote_firered_aed_decoder_handles("/p.vstr", c, plan, {});
    auto unified = quote_firered_aed_unified_runtime("/p.vstr", c, plan, {});
    ASSERT_TRUE(encoder && decoder && unified);
    EXPECT_EQ(unified->resource_id, "firered-aed-unified-runtime:/p.vstr:self=63:cross=800");
    EXPECT_EQ(unified->retained_bytes, encoder->retained_bytes + decoder->retained_bytes);
    EXPECT_EQ(unified->peak_bytes, encoder->retained_bytes + decoder->peak_bytes);
    // The encoder's table alone is within range; with the decoder's both sums overflow, retained is named.
    c.encoder_n_layers = UINT64_MAX / 272;
    EXPECT_EQ(quote_firered_aed_unified_runtime("/p.vstr", c, plan, {}).error(), "firered-aed unified retained bytes overflowed");
}

class FireRedAedUnified : public test::AedCheckpoint {
protected:
    void SetUp() override {
        test::AedCheckpoint::SetUp();
        if (IsSkipped()) return;
        auto opened = ggml_runtime::open_runtime_source(test::imported_pack());
        ASSERT_TRUE(opened);
        source.emplace(std::move(*opened));
    }
    registry::RequestExecutionPlan plan() const {
        registry::RequestExecutionPlan p{.options = {},
                                         .adapter_route = {},
                                         .pack = {registry::clone_runtime_source(*source), nullptr, nullptr},
                                         .services = nullptr,
                                         .decoder_state_plan = nullptr,
                                         .audio = {audio::AudioSamples::shared(clip_samples()), 16000, 1}};
        p.adapter_route.adapter_id = kFireRedAedAdapterId;
        return p;
    }
    std::optional<ggml_runtime::RuntimeSource> source;
    const vestral::testing::ScopedEnv in_process{"VESTRAL_GGUF_C_PARSER_SANDBOX", "off"};
};

TEST_F(FireRedAedUnified, APinnedDeviceBatchRequestGetsTheSplitLanesTokens) {
    const vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    const auto executors = new_firered_aed_executors();
    registry::RequestExecutionPlan request = plan();
    auto split = executors.batch->execute(request);
    ASSERT_TRUE(split && split->decode_detail) << split.error().to_string();
    ASSERT_FALSE(split->decode_detail->token_ids.empty());

    request.placement.placement_class = registry::PlacementClass::Gpu;
    ggml_runtime::set_thread_graph_backend(ggml_runtime::ExactDevicePin{"CUDA0", std::nullopt, 0, true, ggml_runtime::BackendProvider::Cuda});
    ggml_test_faults faults{};
    faults.fail_buffer_alloc = true;
    ggml_test_device_set_faults(device.get(), &faults);
    {
        auto attempt = execution::begin_candidate_attempt();
        auto refused = executors.batch->execute(request);
        execution::finish_candidate_attempt(std::move(attempt), false);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().to_string().find("firered-aed encoder failed: "), std::string::npos) << refused.error().to_string();
    }
    faults.fail_buffer_alloc = false;
    ggml_test_device_set_faults(device.get(), &faults);
    auto attempt = execution::begin_candidate_attempt();
    auto unified = executors.batch->execute(request);
    execution::finish_candidate_attempt(std::move(attempt), true);
    ASSERT_TRUE(unified && unified->decode_detail) << unified.error().to_string();
    EXPECT_EQ(unified->decode_detail->token_ids, split->decode_detail->token_ids);
    EXPECT_EQ(unified->text, split->text);
    EXPECT_GT(ggml_test_device_get_counters(device.get()).computes, 0u);
    executors.batch->release_all();
    ggml_runtime::set_thread_graph_backend(ggml_runtime::LaneDevice{});
}

// The scope's execution mode lives on the request's thread, where the lane's check reads it, and
// not on the owner's actor: a pinned request under a CPU-only or a full-device scope runs on the
// unified owner on the device with the split lanes' tokens, whatever the scheduler switch says.
TEST_F(FireRedAedUnified, UnderACpuOnlyOrFullDeviceScopeAPinnedRequestRunsOnTheUnifiedOwner) {
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    registry::RequestExecutionPlan request = plan();
    auto split = new_firered_aed_executors().batch->execute(request);
    ASSERT_TRUE(split && split->decode_detail) << split.error().to_string();
    request.placement.placement_class = registry::PlacementClass::Gpu;
    for (const auto& [mode, scheduler, label] : vestral::testing::kScopesAndSchedulers) {
        const vestral::testing::ScopedEnv switched{"VESTRAL_GGML_USE_SCHEDULER", scheduler};
        const auto executors = new_firered_aed_executors();
        const std::uint64_t computes = ggml_test_device_get_counters(device.get()).computes;
        auto unified = vestral::testing::execute_pinned_under(*executors.batch, request, mode);
        ASSERT_TRUE(unified && unified->decode_detail) << label << ": " << unified.error().to_string();
        EXPECT_EQ(unified->decode_detail->token_ids, split->decode_detail->token_ids) << label;
        EXPECT_GT(ggml_test_device_get_counters(device.get()).computes, computes) << label;
        executors.batch->release_all();
    }
}

// An idle unified owner serves only the runner options it was built with: a job that takes others
// gets an owner of its own, and one that takes the first's again takes the first's idle owner.
TEST_F(FireRedAedUnified, AnIdleUnifiedOwnerServesOnlyTheRunnerOptionsItWasBuiltWith) {
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    registry::RequestExecutionPlan request = plan();
    request.placement.placement_class = registry::PlacementClass::Gpu;
    const auto executors = new_firered_aed_executors();
    EXPECT_EQ(vestral::testing::owner_threads_after_jobs(*executors.batch, request, "vestral-firered"), (std::vector<std::size_t>{1, 2, 2}));
    executors.batch->release_all();
}

TEST_F(FireRedAedUnified, AScheduledBuildIsRefusedWithTheContractSentence) {
    const vestral::testing::ScopedEnv scheduled{"VESTRAL_GGML_USE_SCHEDULER", "1"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    auto model = read_firered_aed_pack_model(*source);
    ASSERT_TRUE(model) << model.error().to_string();
    auto shared = std::make_shared<const FireRedAedPackModel>(std::move(*model));
    const FireRedAedDecoderBuild build{firered_aed_pack_kv_plan(shared->config, 10), {0, 1}, ggml_runtime::GraphBackendKind::Gpu};
    auto host = quote_firered_aed_unified_runtime(source->path_text(), shared->config, build.plan, build.options);
    ASSERT_TRUE(host) << host.error();
    const std::uint64_t retained = host->retained_bytes;
    auto refused = build_firered_aed_unified_owner({std::move(*host), retained, {registry::clone_runtime_source(*source), nullptr, nullptr}, shared}, build,
                                                   firered_aed_stage_runners(build.placement));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "firered-aed runtime metadata contract failed: unified FireRed-AED runtime requires direct GPU encoder and decoder lanes");
}

// A quote that under-prices the unified owner is admitted at what the build measured: the
// encoder's and the decoder's handle tables together.
TEST_F(FireRedAedUnified, AnUnderpricedOwnerIsAdmittedAtBothHalvesMeasuredHandles) {
    const vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    auto model = read_firered_aed_pack_model(*source);
    ASSERT_TRUE(model) << model.error().to_string();
    auto shared = std::make_shared<const FireRedAedPackModel>(std::move(*model));
    const FireRedAedDecoderBuild build{firered_aed_pack_kv_plan(shared->config, 10), {0, 1}, ggml_runtime::GraphBackendKind::Gpu};
    auto under = host_memory::new_host_state_quote("firered-aed-unified-runtime:under", 1, 1);
    ASSERT_TRUE(under);
    {
        auto owner = build_firered_aed_unified_owner({*under, 1, {registry::clone_runtime_source(*source), nullptr, nullptr}, shared}, build,
                                                     firered_aed_stage_runners(build.placement));
        ASSERT_TRUE(owner) << owner.error().to_string();
        EXPECT_EQ(owner->retained_host_bytes, shared->config.encoder_n_layers * 272 + shared->config.decoder_n_layers * 224);
    }
}

}  // namespace
}  // namespace vestral::models::firered_aed
