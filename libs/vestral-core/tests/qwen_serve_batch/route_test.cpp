// The Qwen3-ASR executor's serve-batch route on a simulated CUDA device: concurrent requests that
// share the lane get the split route's results, a CPU request never reaches the lane, and the
// lane's busy failures are the caller's to retry.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include "../registry/registry_fixtures.h"
#include "arch/builtin_inventory.h"
#include "batch_fixture.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/thread_graph_state.h"
#include "models/qwen/executor.h"
#include "registry/pack_handle.h"
#include "text_patterns.h"

namespace vestral::models::qwen_decoder::test {
namespace {

std::string rendered(const std::expected<registry::TranscriptionResult, registry::ExecutorBindingError>& r) {
    if (!r) return r.error().to_string();
    std::string s = r->text + "|";
    for (const auto& segment : r->segments) {
        s += fmt::format("[{:.4f}-{:.4f} {}]", segment.start, segment.end, segment.text);
        for (const auto& w : segment.words) s += fmt::format("{}@{:.4f}-{:.4f}~{:.4f};", w.word, w.start, w.end, w.confidence.value_or(-1.0f));
    }
    return s;
}

// The trace's serve-batch lines: the width cap, the batches drained and the widths they ran at.
std::vector<std::string> batch_lines(const std::string& trace) {
    std::vector<std::string> out;
    for (const auto& m : testing::find_all(trace, "vestral [^\n]*serve[ -]batch[^\n]*")) out.push_back(m.str());
    return out;
}

class QwenServeBatchRoute : public QwenServeBatchFixture {
protected:
    registry::RequestExecutionPlan plan_of(int c) const {
        static const auto route = arch::adapter_route(*arch::find_builtin_descriptor("qwen3-asr-encoder-decoder"));
        registry::RequestExecutionPlan plan = registry::fixtures::plan_for(route);
        plan.pack = {registry::clone_runtime_source(*source), nullptr, nullptr};
        plan.audio = {audio::AudioSamples::shared(samples[c]), 16000, 1};
        plan.options = options(c);
        plan.placement.placement_class = registry::PlacementClass::Gpu;
        return plan;
    }
    const registry::BuiltinExecutorPair executors = models::qwen::new_qwen3_asr_executors();
    // The request on a thread of its own under this thread's scope, on the device's full lane (which
    // the width cap reads the device's free memory through), in a candidate attempt that commits.
    std::future<std::string> on_device_lane(int c, registry::ServeBatchSwitch serve_batch) {
        return std::async(std::launch::async, [this, c, serve_batch, scope = *execution::current_native_execution_scope()] {
            const auto previous = execution::enter_native_execution_scope(scope);
            execution::PreviousRequestLaneKey on_lane({{{"CUDA0", std::nullopt, 2}, execution::ResolvedRoute{"CUDA0", std::nullopt, 1, 2}}, 1, 2});
            auto attempt = execution::begin_candidate_attempt();
            registry::RequestExecutionPlan plan = plan_of(c);
            plan.serve_batch = serve_batch;
            auto result = rendered(executors.batch->execute(plan));
            execution::finish_candidate_attempt(std::move(attempt), true);
            return result;
        });
    }
};

// Eight requests at once with serve batch {enabled, width 8}: each gets what it gets alone on the
// split route, and the trace shows the batches they ran in.
TEST_F(QwenServeBatchRoute, EightConcurrentRequestsGetTheSplitRoutesResults) {
    const vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    const vestral::testing::ScopedEnv traced{"VESTRAL_SERVE_BATCH_TRACE", "1"};
    constexpr int kClipOf[8] = {0, 1, 3, 4, 0, 3, 1, 4};
    std::vector<std::string> alone;
    for (int c : kClipOf) alone.push_back(on_device_lane(c, {}).get());
    EXPECT_TRUE(alone[0].starts_with("qz Quick|")) << alone[0];
    ::testing::internal::CaptureStderr();
    std::vector<std::future<std::string>> running;
    for (int c : kClipOf) running.push_back(on_device_lane(c, {true, 8}));
    std::vector<std::string> got;
    for (auto& r : running) got.push_back(r.get());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, alone) << err;
    EXPECT_TRUE(std::ranges::any_of(batch_lines(err), [](const std::string& l) { return l.starts_with("vestral qwen serve batch: drained "); })) << err;
}

// With the decode profile on, a serve-batch request closes with its submission's stage, not with
// the split route's decode stages. The switch is read once per process, so the check runs the
// request again in a child with it set.
TEST_F(QwenServeBatchRoute, AServeBatchRequestClosesWithItsSubmitStage) {
    if (std::getenv("VESTRAL_QWEN_DECODE_PROFILE") != nullptr) {
        const std::string got = on_device_lane(0, {true, 8}).get();
        std::fprintf(stderr, "result: %s\n", got.c_str());
        return;
    }
    vestral::testing::TempDir dir;
    const auto out = dir.path() / "profile.txt";
    const std::string command = "VESTRAL_QWEN_DECODE_PROFILE=1 /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=QwenServeBatchRoute.AServeBatchRequestClosesWithItsSubmitStage > " + out.string() + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out);
    const std::string printed{std::istreambuf_iterator<char>(in), {}};
    const auto line = [](const char* stage) { return std::string("vestral_qwen_decode_profile: stage=") + stage + " total_us="; };
    const std::size_t submit = printed.find(line("serve_batch_submit"));
    ASSERT_NE(submit, std::string::npos) << printed;
    EXPECT_NE(printed.find(line("execute_with_runtime_assets_total"), submit), std::string::npos) << printed;
    for (const char* split_only : {"decoder_actor_checkout", "greedy_decode_loop", "decode_with_runtime_assets_total"}) {
        EXPECT_EQ(printed.find(line(split_only)), std::string::npos) << split_only << " in:\n" << printed;
    }
    EXPECT_NE(printed.find("result: qz Quick|"), std::string::npos) << printed;
}

// A CPU request with a width of 8 decodes on the split route and never starts a lane.
TEST_F(QwenServeBatchRoute, ACpuRequestTakesTheSplitRouteWhateverItsWidth) {
    const vestral::testing::ScopedEnv traced{"VESTRAL_SERVE_BATCH_TRACE", "1"};
    registry::RequestExecutionPlan plan = plan_of(0);
    plan.placement.placement_class = registry::PlacementClass::Cpu;
    const std::string split = rendered(executors.batch->execute(plan));
    plan.serve_batch = {true, 8};
    ::testing::internal::CaptureStderr();
    const std::string wide = rendered(executors.batch->execute(plan));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(wide, split);
    EXPECT_TRUE(batch_lines(err).empty()) << err;
    EXPECT_FALSE(models::qwen::qwen3_asr_takes_serve_batch(8, false, false, BackendClass::Cpu));
    EXPECT_FALSE(models::qwen::qwen3_asr_takes_serve_batch(1, false, false, BackendClass::Gpu));
    EXPECT_FALSE(models::qwen::qwen3_asr_takes_serve_batch(8, true, false, BackendClass::Gpu));
    EXPECT_FALSE(models::qwen::qwen3_asr_takes_serve_batch(8, false, true, BackendClass::Gpu));
    EXPECT_TRUE(models::qwen::qwen3_asr_takes_serve_batch(8, false, false, BackendClass::Gpu));
}

// A full queue is retryable at once; a gone owner and a late reply are retryable but not at once;
// anything else is the decode's.
// A hot word of weight 0 is refused before any lane, as the request's fault.
TEST_F(QwenServeBatchRoute, AHotWordOfWeightZeroIsTheRequestsFault) {
    models::qwen::Qwen3AsrServeBatchInputs inputs{prepared, "tiny-qwen3-asr", source->path(), BackendClass::Gpu, samples[3].size(),
                                                  ggml_runtime::new_job_cancel_token(), nullptr};
    registry::TranscriptionOptions weightless = options(3);
    weightless.hotword_boost = 0.0f;
    auto refused = models::qwen::qwen3_asr_serve_batch_request(*split, inputs, encoded[3], weightless);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "qwen3-asr greedy decode loop failed: builtin decode policy 'qwen3-asr.greedy.seq2seq.v1' phrase-bias "
                                           "tokenization failed: tokenizer produced an empty phrase-bias token sequence");
    EXPECT_TRUE(refused.error().request_refused);
}

TEST(QwenServeBatchRouteErrors, BusyFailuresAreTheCallersToRetry) {
    using E = serve_batch::ServeBatchError;
    struct Case {
        E error;
        std::string text;
        bool busy, queue_full;
    };
    const Case cases[] = {{E{E::QueueFull{}}, "qwen serve batch queue is full", true, true},
                          {E{E::Disconnected{}}, "qwen serve batch owner thread is disconnected", true, false},
                          {E{E::ReplyTimedOut{}}, "qwen serve batch owner reply timed out", true, false},
                          {E::canceled(), "qwen serve batch canceled by transcription control", false, false},
                          {E{E::MaxBatchTooSmall{1}}, "qwen serve batch requires max batch >= 2 when enabled, got 1", false, false}};
    for (const Case& c : cases) {
        const auto mapped = models::qwen::map_qwen3_asr_serve_batch_error(c.error);
        EXPECT_EQ(mapped.message, c.text);
        EXPECT_EQ(mapped.busy, c.busy) << c.text;
        EXPECT_EQ(mapped.queue_full, c.queue_full) << c.text;
    }
}

}  // namespace
}  // namespace vestral::models::qwen_decoder::test
