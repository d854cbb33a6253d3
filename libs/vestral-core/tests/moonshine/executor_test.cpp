// The Moonshine executors the registry binds: requests through the registry's dispatch and a live
// session end in the reference text, also one after the other on the same owners, a request for another family's runtime is refused first,
// and the planner sizes both caches from the pack and refuses a window without a frame.
#include <algorithm>
#include <cmath>
#include <future>

#include "booked_memory.h"
#include "../registry/registry_fixtures.h"
#include "arch/builtin_inventory.h"
#include "device_lane_runs.h"
#include "checkpoint_fixture.h"
#include "execution/execution_device.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/thread_graph_state.h"
#include "models/moonshine/owner_keys.h"
#include "models/moonshine/serve_batch_route.h"
#include "simulated_gpu.h"
#include "models/moonshine/executor.h"
#include "packs/runtime_source.h"
#include "registry/audio_frame.h"
#include "registry/native_execution_services.h"
#include "registry/pack_handle.h"
#include "registry/request_dispatch.h"
#include "registry/transcript_update.h"
#include "registry/verified_pack.h"
#include "streamed_pcm.h"

namespace vestral::models::moonshine {
namespace {

// The descriptor lookup runs once per architecture name, and the caller gets a reference into a
// static map. Nodes of a std::map stay put when other keys are added, so a reference taken earlier
// in a test remains valid. The looked-up descriptor is dereferenced unchecked, so the name must be
// one the built-in inventory holds.
const arch::AdapterRoute& route_of(const char* architecture) {
    static std::map<std::string, arch::AdapterRoute> routes;
    auto [it, fresh] = routes.try_emplace(architecture);
    // try_emplace leaves an existing entry alone and reports fresh as false, so the route is
    // filled in on the first call for a name and reused afterwards.
    if (fresh) it->second = arch::adapter_route(*arch::find_builtin_descriptor(architecture));
    return it->second;
}

// The final text of a live session fed the reference clip in 20 ms frames, or its failure's text.
std::string live_text(const registry::SharedExecutionServices& services, const registry::VerifiedPack& verified, const char* session_id) {
    const std::vector<float> samples = test::wav_samples("1_0");
    auto started = registry::start_verified_pack_session(services, verified, {.session_id = session_id});
    // The failure comes back as the returned text, so a caller that compares with the expected
    // transcript fails and prints the reason.
    if (!started) return started.error().to_string();
    // EXPECT does not return from the function, so even with another executor id the session is
    // still streamed and its text reported.
    EXPECT_EQ(started->executor_id, "moonshine-ggml-snapshot-streaming-executor-v1");
    // The float samples are turned into 16-bit PCM first, so the transcript has to survive that
    // rounding, which the file requests, fed the floats directly, do not go through.
    auto finals = vestral::testing::streamed_final_text(*started->worker, vestral::testing::pcm16_samples(samples));
    return finals ? *finals : finals.error();
}

// GoogleTest makes a new fixture object for each test, so the executors and whatever owners they
// have built do not carry over from one test to the next. The pack file does: it is imported once
// per test program and only opened again here.
class MoonshineExecutor : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed ASSERT in SetUp keeps the test body from running, which is why the
        // bodies can dereference the optional source without a check.
        if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
        auto opened = ggml_runtime::open_runtime_source(test::imported_pack("f32"));
        ASSERT_TRUE(opened);
        source.emplace(std::move(*opened));
    }
    // A request as the registry plans one, for the 1 s clip on the f32 pack.
    registry::RequestExecutionPlan clip_plan() const {
        registry::RequestExecutionPlan plan = registry::fixtures::plan_for(route_of("moonshine-encoder-decoder"));
        // The plan gets a clone of the source, so the fixture keeps its own and a test can build
        // several plans from it.
        plan.pack = {registry::clone_runtime_source(*source), nullptr, nullptr};
        plan.audio = {audio::AudioSamples::shared(test::wav_samples("1_0")), 16000, 1};
        return plan;
    }
    // Optional because it can only be filled in SetUp, once the pack is known to be there.
    std::optional<ggml_runtime::RuntimeSource> source;
    // Built together with the fixture object, before SetUp runs, so the pair exists even in a
    // skipped test. Both halves come from one call; the tests here call the batch half directly
    // and reach a live session through the registry.
    const registry::BuiltinExecutorPair executors = new_moonshine_executors();
};

TEST_F(MoonshineExecutor, ARequestThroughTheDispatchIsOneSegmentOfTheReferenceText) {
    EXPECT_EQ(executors.batch->executor_id(), "moonshine.ggml-executor.v0");
    EXPECT_EQ(executors.streaming->streaming_executor_id(), "moonshine-ggml-snapshot-streaming-executor-v1");
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();
    auto verified = registry::verify_pack_header(*source);
    ASSERT_TRUE(verified) << verified.error().to_string();
    const std::vector<float> samples = test::wav_samples("1_0");
    registry::TranscriptionOptions options;
    // Word timing is asked for so that the segment carries words to count further down.
    options.word_timestamps = true;
    auto result = registry::transcribe_verified_pack(*services, *verified, options, {audio::AudioSamples::shared(samples), 16000, 1});
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->text, "hello world");
    ASSERT_EQ(result->segments.size(), 1u);
    // The clip holds 16000 samples at 16000 Hz, so the one segment ends at exactly 1.0 s.
    EXPECT_EQ(result->segments[0].end, 1.0f);
    EXPECT_EQ(result->segments[0].words.size(), 2u);
    // Released, the pack leaves nothing of what its requests booked.
    EXPECT_GT(vestral::testing::booked_bytes(**services), 0u);
    // Bytes were seen to be booked just before this call. Without that reading, the zero after it
    // would also hold if the requests had never booked anything.
    registry::release_verified_pack(*services, *verified);
    EXPECT_EQ(vestral::testing::booked_bytes(**services), 0u);
}

TEST_F(MoonshineExecutor, ALiveSessionOfStreamedFramesEndsInTheReferenceText) {
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();
    auto verified = registry::verify_pack_header(*source);
    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_EQ(live_text(*services, *verified, "s1"), "hello world");
    // The started session is a local of live_text and is gone when that returns, so the pack is
    // released with no session of this test still open.
    registry::release_verified_pack(*services, *verified);
}

// A file request and a live session of one model share the owners of their services: each must
// still compute on the owner the other one built, whichever came first.
TEST_F(MoonshineExecutor, FileRequestsAndALiveSessionShareTheOwnersOfOneModel) {
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();
    auto verified = registry::verify_pack_header(*source);
    ASSERT_TRUE(verified) << verified.error().to_string();
    const std::vector<float> samples = test::wav_samples("1_0");
    // Returns the error's text in place of the transcript, so each comparison below shows why a
    // request failed.
    auto file_text = [&] {
        auto result = registry::transcribe_verified_pack(*services, *verified, {}, {audio::AudioSamples::shared(samples), 16000, 1});
        return result ? result->text : result.error().to_string();
    };
    // The order matters: the first file request meets fresh services, the live session then meets
    // what that request left, and the second file request shows that the session left the owners
    // usable.
    EXPECT_EQ(file_text(), "hello world");
    EXPECT_EQ(live_text(*services, *verified, "after-file"), "hello world");
    EXPECT_EQ(file_text(), "hello world");
    registry::release_verified_pack(*services, *verified);
}

TEST_F(MoonshineExecutor, ARequestForAnotherRuntimeIsRefusedWithBothIds) {
    // Only the adapter route is wrong here: the pack is a real Moonshine pack and the audio one
    // second of silence in the right format. The refusal can therefore come from the adapter id
    // alone, and it has to come although no services or state plan are given.
    registry::RequestExecutionPlan plan{.options = {},
                                        .adapter_route = route_of("cohere-transcribe-conformer-transformer"),
                                        .pack = {registry::clone_runtime_source(*source), nullptr, nullptr},
                                        .services = nullptr,
                                        .decoder_state_plan = nullptr,
                                        .audio = {audio::AudioSamples::shared(std::vector<float>(16000)), 16000, 1}};
    auto result = executors.batch->execute(plan);
    ASSERT_FALSE(result);
    // The message is searched for, not compared whole, so text put around it by outer error layers
    // does not matter.
    EXPECT_NE(result.error().to_string().find("moonshine ggml executor requires adapter 'ggml-family-moonshine-runtime-v1', got "
                                              "'ggml-family-cohere-transcribe-runtime-v1'"),
              std::string::npos)
        << result.error().to_string();
}

TEST_F(MoonshineExecutor, ThePlannerSizesBothCachesAndRefusesAWindowWithoutAFrame) {
    const auto& route = route_of("moonshine-encoder-decoder");
    auto planner = executors.batch->decoder_state_planner(route);
    // Two things are checked: that the call succeeded, and that the planner it returned is not
    // null, since a success may carry an empty pointer.
    ASSERT_TRUE(planner && *planner);
    ASSERT_EQ((*planner)->components.size(), 2u);
    EXPECT_EQ((*planner)->components[0].id, "moonshine.decoder.self_kv");
    EXPECT_EQ((*planner)->components[1].id, "moonshine.decoder.cross_kv");
    const registry::PackHandle pack{registry::clone_runtime_source(*source), nullptr, nullptr};
    registry::TranscriptionOptions options;
    // The window is one second, 16000 samples at 16000 Hz on one channel, given both for the
    // request and for the largest invocation.
    auto plan = executors.batch->plan_decoder_state(route, {&pack, &options, {16000, 16000, 1}, {16000, 16000, 1, 0}});
    ASSERT_TRUE(plan) << plan.error().to_string();
    ASSERT_NE(*plan, nullptr);
    ASSERT_TRUE((*plan)->planned.has_value());
    // The order of the states is part of what is checked: the self-attention cache comes first and
    // the cross-attention cache second, as in the component list above.
    const auto& states = (*plan)->planned->states;
    ASSERT_EQ(states.size(), 2u);
    // The self cache gets 31 positions, the decoder's whole context and not a number that follows
    // the clip. The cross cache gets 40, one for each encoder frame of the one-second window.
    EXPECT_EQ(states[0].first.positions, 31u);
    EXPECT_EQ(states[1].first.positions, 40u);
    // With 894 samples the encoder has no frame to give, so the planner must return an error and
    // not a plan with a cross cache of zero positions.
    auto refused = executors.batch->plan_decoder_state(route, {&pack, &options, {894, 16000, 1}, {894, 16000, 1, 0}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "model family 'moonshine' decoder-state topology failed: decoder-state topology is unavailable: moonshine maximum invocation produces no "
              "encoder frames");
}

// A carried plan is read before anything else is done for the request: a sound one decodes, one
// whose spans do not fit or that lacks an allocation is refused.
TEST_F(MoonshineExecutor, ACarriedPlanIsCheckedBeforeTheRequestRuns) {
    const auto& route = route_of("moonshine-encoder-decoder");
    const registry::PackHandle pack{registry::clone_runtime_source(*source), nullptr, nullptr};
    registry::TranscriptionOptions options;
    auto planned = executors.batch->plan_decoder_state(route, {&pack, &options, {16000, 16000, 1}, {16000, 16000, 1, 0}});
    ASSERT_TRUE(planned && *planned) << planned.error().to_string();
    using Edit = void (*)(registry::PlannedDecoderState&);
    // In each state, first is the logical span and second the resident one. The untouched plan is
    // the control: it shows that the refusals come from the edits. Cutting the self cache to 30
    // resident positions leaves its 31 logical ones uncovered; a cap of 39 is one below the 40
    // cross positions; dropping the last state removes the cross cache.
    const std::pair<Edit, std::string> cases[] = {
        {[](registry::PlannedDecoderState&) {}, ""},
        {[](registry::PlannedDecoderState& p) { p.states[0].second.positions = 30; },
         "moonshine ggml executor decoder failed: encoder-decoder SelfAttentionKv resident span does not cover logical span: logical=31, resident=30"},
        {[](registry::PlannedDecoderState& p) { p.states[1].second.hard_cap = 39; },
         "moonshine ggml executor decoder failed: encoder-decoder CrossAttentionKv plan exceeds hard cap 39: logical=40, resident=40"},
        {[](registry::PlannedDecoderState& p) { p.states.pop_back(); },
         "moonshine ggml executor decoder failed: encoder-decoder plan is missing allocation 'moonshine.decoder.cross_kv' for the CrossAttentionKv axis"},
    };
    for (const auto& [edit, refusal] : cases) {
        // Each case edits its own copy. Working on the shared plan would carry one case's damage
        // into the next, and the wrong check might then answer first.
        auto plan = std::make_shared<registry::DecoderStatePlan>(**planned);
        edit(*plan->planned);
        registry::RequestExecutionPlan request{.options = {},
                                               .adapter_route = route,
                                               .pack = {registry::clone_runtime_source(*source), nullptr, nullptr},
                                               .services = nullptr,
                                               .decoder_state_plan = plan,
                                               .audio = {audio::AudioSamples::shared(test::wav_samples("1_0")), 16000, 1}};
        // The executor is called directly and without services, so the carried plan is the only
        // source of the cache spans that the test has control over.
        auto result = executors.batch->execute(request);
        // An empty refusal text marks the case that must succeed.
        if (refusal.empty()) {
            EXPECT_TRUE(result) << result.error().to_string();
        } else {
            ASSERT_FALSE(result) << refusal;
            EXPECT_NE(result.error().to_string().find(refusal), std::string::npos) << result.error().to_string();
        }
    }
}

// The result says how the decode stopped: the end code is the end token's alone, the budget flag
// the used-up budget's alone; a text without words still gets its one segment.
TEST(MoonshineTranscript, TheStopStatusGivesTheResultsStopFields) {
    using R = decoding::DecodeStopReason;
    // Each expected stop is a pair of end code and budget flag. The ids given below are 7 and 2 in
    // all three cases, so the code 2 has to come from the EndToken status: after a repetition stop
    // the same ids must still give 0.
    const std::pair<R, registry::DecodeStop> cases[] = {{R::EndToken, {2, false}}, {R::RepetitionStop, {0, false}}, {R::BudgetUsedUp, {0, true}}};
    for (const auto& [status, stop] : cases) {
        // The word list is empty, and the 1.5 s duration is then the only thing that can set the
        // segment's end.
        const registry::TranscriptionResult out = moonshine_transcript({"hi", {}, {7, 2}, status}, 1.5f);
        EXPECT_EQ(out.stop, stop) << static_cast<int>(status);
        ASSERT_EQ(out.segments.size(), 1u);
        EXPECT_EQ(out.segments[0].end, 1.5f);
        ASSERT_TRUE(out.decode_detail);
        // The token ids are passed through whole, with the final 2 still in place.
        EXPECT_EQ(out.decode_detail->token_ids, (std::vector<std::uint32_t>{7, 2}));
    }
}

using vestral::testing::text_and_ids;

// On a simulated CUDA device, requests that may share a decoder decode on the lane as they do on
// the CPU owner route; a capacity of one never reaches the lane.
TEST_F(MoonshineExecutor, ServeBatchRequestsOnTheDeviceGetTheOwnerRoutesResults) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    // The lane count below is read out of the trace on stderr, so tracing has to be on before the
    // lane runs.
    const vestral::testing::ScopedEnv trace{"VESTRAL_SERVE_BATCH_TRACE", "1"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    registry::RequestExecutionPlan plan = registry::fixtures::plan_for(route_of("moonshine-encoder-decoder"));
    plan.pack = {registry::clone_runtime_source(*source), nullptr, nullptr};
    // The clips are the reference, a copy at half volume and a synthetic signal. With different
    // audio in the batch, a reply that went to the wrong request can show up as a different text.
    std::vector<std::vector<float>> clips(3, test::wav_samples("1_0"));
    for (float& v : clips[1]) v *= 0.5f;
    // The product is taken before the remainder, so the sine's argument stays within 0 to 976: for
    // i = 32 it is 1024 % 977 = 47. The signal is the same in every run and no louder than 0.4.
    for (std::size_t i = 0; i < clips[2].size(); ++i) clips[2][i] = 0.4f * std::sin(float(i * i % 977));
    std::vector<audio::AudioBuffer> buffers;
    for (const auto& clip : clips) buffers.push_back({audio::AudioSamples::shared(clip), 16000, 1});
    std::vector<std::string> alone;
    for (const auto& buffer : buffers) {
        plan.audio = buffer;
        // These results are taken before any lane exists and become the reference for every case
        // below, token ids included.
        alone.push_back(text_and_ids(executors.batch->execute(plan)));
    }
    // text_and_ids puts the token ids after the bar, so only the part up to it is fixed here.
    EXPECT_TRUE(alone[0].starts_with("hello world|")) << alone[0];
    struct Case {
        const char* name;
        std::uint64_t capacity;
        std::size_t lane_requests;
    };
    // The capacity decides the route: 20 must bring all three requests onto the lane and 1 must
    // bring none, while the results have to equal the serial ones either way. The count is what
    // tells the two apart, since equal results alone would not.
    for (const Case& c : {Case{"capacity 20 shares the lane", 20, 3}, Case{"capacity 1 decodes alone", 1, 0}}) {
        ::testing::internal::CaptureStderr();
        const std::vector<std::string> got = vestral::testing::run_on_device_lane(*executors.batch, plan, buffers, c.capacity);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, alone) << c.name << "\n" << err;
        EXPECT_EQ(vestral::testing::lane_requests(err, "moonshine"), c.lane_requests) << c.name << "\n" << err;
    }
    // A full queue is the caller's to retry at once; a gone lane or a reply that never came too, but not at once.
    const auto full = map_moonshine_executor_error(map_moonshine_serve_batch_error({serve_batch::ServeBatchError::QueueFull{}}), kMoonshineAdapterId);
    EXPECT_EQ(full.to_string(), "moonshine serve batch queue is full");
    // Fatal because std::get just below throws when the variant holds another alternative.
    ASSERT_TRUE(std::holds_alternative<registry::ExecutorBindingError::ServeBatchUnavailable>(full.kind));
    EXPECT_TRUE(std::get<registry::ExecutorBindingError::ServeBatchUnavailable>(full.kind).retryable);
    const auto late = map_moonshine_executor_error(map_moonshine_serve_batch_error({serve_batch::ServeBatchError::ReplyTimedOut{}}), kMoonshineAdapterId);
    ASSERT_TRUE(std::holds_alternative<registry::ExecutorBindingError::ServeBatchUnavailable>(late.kind));
    EXPECT_FALSE(std::get<registry::ExecutorBindingError::ServeBatchUnavailable>(late.kind).retryable);
    // A decode that failed on the lane is reported as a decoder error, not as an unavailable lane,
    // so it does not carry the retry hint of the two cases above.
    const auto failed = map_moonshine_serve_batch_error(serve_batch::ServeBatchError::decode_failed("boom"));
    EXPECT_EQ(failed.kind, MoonshineExecutorError::Kind::Decoder);
}

// Pinned to a device with no shared decoder to join, a request runs both halves on one unified
// owner: a device that refuses buffers fails that owner's build, and a sound one gives the CPU's text.
TEST_F(MoonshineExecutor, APinnedDeviceRequestRunsOnOneUnifiedOwner) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    registry::RequestExecutionPlan plan = clip_plan();
    // The plan still has its default placement here, so this is the CPU result that the device run
    // must reproduce.
    const std::string on_cpu = text_and_ids(executors.batch->execute(plan));
    EXPECT_TRUE(on_cpu.starts_with("hello world|")) << on_cpu;
    plan.placement.placement_class = registry::PlacementClass::Gpu;
    // The pin is thread state, not part of the plan, so it stays in force until it is replaced at
    // the end of the test. Without that reset, later tests on this thread would run pinned to a
    // device that no longer exists.
    ggml_runtime::set_thread_graph_backend(ggml_runtime::ExactDevicePin{"CUDA0", std::nullopt, 0, true, ggml_runtime::BackendProvider::Cuda});
    ggml_test_faults faults{};
    faults.fail_buffer_alloc = true;
    ggml_test_device_set_faults(device.get(), &faults);
    {
        auto attempt = execution::begin_candidate_attempt();
        const std::string refused = text_and_ids(executors.batch->execute(plan));
        // Audio the model cannot hear is refused before any owner is built.
        registry::RequestExecutionPlan misrated = plan;
        // The device still refuses buffers at this point. If an owner were built before the audio
        // is checked, this request would fail with the ownership error of the first one; getting
        // the frontend's message proves the order.
        misrated.audio.sample_rate_hz = 8000;
        const std::string unheard = text_and_ids(executors.batch->execute(misrated));
        // The failed attempt is closed before its texts are examined, and the sound device below
        // gets an attempt of its own.
        execution::finish_candidate_attempt(std::move(attempt), false);
        EXPECT_NE(refused.find("moonshine ggml executor unified-runtime runtime ownership failed"), std::string::npos) << refused;
        EXPECT_NE(unheard.find("moonshine ggml executor frontend failed: moonshine frontend received unexpected sample rate 8000 (expected 16000)"),
                  std::string::npos)
            << unheard;
    }
    faults.fail_buffer_alloc = false;
    ggml_test_device_set_faults(device.get(), &faults);
    auto attempt = execution::begin_candidate_attempt();
    EXPECT_EQ(text_and_ids(executors.batch->execute(plan)), on_cpu);
    execution::finish_candidate_attempt(std::move(attempt), true);
    // Equal text could also come from a quiet fall back to the CPU. The compute counter shows that
    // the device did the work.
    EXPECT_GT(ggml_test_device_get_counters(device.get()).computes, 0u);
    // The simulated device is a local of the test, while the executors belong to the fixture and
    // outlive it. Owners built on the device have to go first, or they would be destroyed after
    // the device they hold buffers on.
    executors.batch->release_all();
    ggml_runtime::set_thread_graph_backend(ggml_runtime::LaneDevice{});
}

// Off a pinned lane a device request takes the split route, and both its owners run on the
// device: the text is the CPU's.
TEST_F(MoonshineExecutor, ADeviceRequestsSplitOwnersRunOnTheDevice) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    registry::RequestExecutionPlan plan = clip_plan();
    const std::string on_cpu = text_and_ids(executors.batch->execute(plan));
    EXPECT_TRUE(on_cpu.starts_with("hello world|")) << on_cpu;
    // The CPU run must leave the counter at zero. Only then does a positive count at the end
    // belong to the device request.
    EXPECT_EQ(ggml_test_device_get_counters(device.get()).computes, 0u);
    plan.placement.placement_class = registry::PlacementClass::Gpu;
    // This target asks for acceleration without naming a device, unlike the exact pin of the
    // unified test, and that difference is what selects the split route.
    ggml_runtime::set_thread_graph_backend(ggml_runtime::CoarseTarget::Accelerated);
    auto attempt = execution::begin_candidate_attempt();
    EXPECT_EQ(text_and_ids(executors.batch->execute(plan)), on_cpu);
    execution::finish_candidate_attempt(std::move(attempt), true);
    EXPECT_GT(ggml_test_device_get_counters(device.get()).computes, 0u);
    executors.batch->release_all();
    ggml_runtime::set_thread_graph_backend(ggml_runtime::LaneDevice{});
}

// A request that asks only for each step's top-1 id has it taken on the device, on the split
// route (which it keeps, though it might share a decoder) and on the unified owner: the host's
// text and tokens, and no word scores, since no logits came back. Phrases to boost need the
// logits: such a request decodes on them.
TEST_F(MoonshineExecutor, ARequestForTheTopTokenTakesItOnTheDeviceWithTheHostsText) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    const vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30, false);
    registry::RequestExecutionPlan plan = clip_plan();
    plan.options.word_timestamps = true;
    // Flattens the word scores of all segments in order. A word without a score becomes -1, which
    // keeps it apart from a word whose score is present and 0.
    auto confidences = [](const registry::TranscriptionResult& r) {
        std::vector<float> out;
        for (const auto& s : r.segments) {
            for (const auto& w : s.words) out.push_back(w.confidence.value_or(-1.0f));
        }
        return out;
    };
    auto on_cpu = executors.batch->execute(plan);
    ASSERT_TRUE(on_cpu) << on_cpu.error().to_string();
    ASSERT_EQ(on_cpu->text, "hello world");
    const std::vector<float> scored = confidences(*on_cpu);
    ASSERT_EQ(scored.size(), 2u);
    // All scores on the CPU are above zero, so the zeros expected from the top-1 cases cannot be
    // mistaken for ordinary results.
    EXPECT_TRUE(std::ranges::all_of(scored, [](float c) { return c > 0.0f; }));
    struct Case {
        const char* name;
        ggml_runtime::LaneDevice lane;
        bool phrases;
    };
    // The type of the lane picks the route: the coarse target gives the split owners, the exact
    // pin the unified one. The third case repeats the first with phrases added, so the phrases are
    // the only difference between them.
    const Case cases[] = {{"split", ggml_runtime::CoarseTarget::Accelerated, false},
                          {"unified", ggml_runtime::ExactDevicePin{"CUDA0", std::nullopt, 0, true, ggml_runtime::BackendProvider::Cuda}, false},
                          {"split with phrases", ggml_runtime::CoarseTarget::Accelerated, true}};
    plan.placement.placement_class = registry::PlacementClass::Gpu;
    plan.output_plan = registry::DecodeOutputPlan::NativeFirstMaxToken;
    for (const Case& c : cases) {
        // The flag is true for the two coarse cases and false for the pinned one, with a capacity
        // of 20 throughout. The split cases thus could join a shared decoder and must still keep
        // their route.
        plan.serve_batch = {std::holds_alternative<ggml_runtime::CoarseTarget>(c.lane), 20};
        // The phrases are set on the shared plan and not removed again, so the case that has them
        // must stay last in the table.
        if (c.phrases) plan.options.hotwords = std::vector<std::string>{"hello"};
        // The counter adds up over the whole test, so each case compares with the reading taken
        // just before it ran.
        const std::uint64_t computes = ggml_test_device_get_counters(device.get()).computes;
        ggml_runtime::set_thread_graph_backend(c.lane);
        auto attempt = execution::begin_candidate_attempt();
        auto on_device = executors.batch->execute(plan);
        execution::finish_candidate_attempt(std::move(attempt), true);
        // Put back before the ASSERT below, which leaves the test on failure and would otherwise
        // leave the device target set on this thread.
        ggml_runtime::set_thread_graph_backend(ggml_runtime::LaneDevice{});
        ASSERT_TRUE(on_device) << c.name << ": " << on_device.error().to_string();
        EXPECT_EQ(text_and_ids(on_device), text_and_ids(on_cpu)) << c.name;
        if (c.phrases) {
            // The scores must equal those of the CPU run, which had no phrases: decoding on logits
            // brings real scores back although the plan still asks for the top token.
            EXPECT_EQ(confidences(*on_device), scored) << c.name;
        } else {
            // The scores are present and 0; a missing one would show as -1 and fail the
            // comparison.
            EXPECT_EQ(confidences(*on_device), std::vector<float>(scored.size(), 0.0f)) << c.name;
        }
        EXPECT_GT(ggml_test_device_get_counters(device.get()).computes, computes) << c.name;
    }
    executors.batch->release_all();
}

// Each pool's key holds what its owners were built with and for: the decoder's flags and resident
// spans part decoder owners only, logical spans part none, and a CPU stage's target is the CPU's.
TEST(MoonshineOwnerKeys, EachPoolsKeyHoldsWhatItsOwnersWereBuiltFor) {
    auto opened = ggml_runtime::open_runtime_source(test::imported_pack("f32"));
    ASSERT_TRUE(opened);
    MoonshineLaneInputs base;
    base.lane.device.route.text = "CUDA0";
    base.lane.placement = static_cast<std::uint8_t>(execution::LanePlacement::FullDevice);
    base.encoder.backend_kind = base.decoder.backend_kind = ggml_runtime::GraphBackendKind::Gpu;
    // The self axis comes first, then the cross axis. The 40 logical cross positions sit well
    // inside 1249 resident ones, so the edits below can move either span on its own.
    base.plan = {{31, 31, 32}, {40, 1249, 1249}};
    using Edit = void (*)(MoonshineLaneInputs&);
    // A true flag means the edit must leave that pool's key unchanged, so requests that differ
    // only in this respect share an owner; false means they must not.
    struct Case {
        const char* name;
        Edit edit;
        bool same_encoder, same_decoder, same_unified;
    };
    // In every row the unified key stays the same exactly when both the encoder's and the
    // decoder's do, since a unified owner holds both halves. An adapter changes all three keys,
    // and moving the encoder to the CPU leaves the decoder's alone. A new case should keep to this
    // pattern.
    const Case cases[] = {
        {"word timestamps", [](MoonshineLaneInputs& in) { in.flags.word_timestamps = true; }, true, false, false},
        {"a snapshot", [](MoonshineLaneInputs& in) { in.flags.snapshot = true; }, true, false, false},
        {"the device's top-1", [](MoonshineLaneInputs& in) { in.flags.device_top1 = true; }, true, false, false},
        {"logical spans", [](MoonshineLaneInputs& in) { in.plan.self.logical = 20, in.plan.cross.logical = 90; }, true, true, true},
        {"a resident span", [](MoonshineLaneInputs& in) { in.plan.cross.resident = 1300; }, true, false, false},
        {"an adapter", [](MoonshineLaneInputs& in) { in.adapter = "lora:abc", in.flags.adapter = true; }, false, false, false},
        {"decoder threads", [](MoonshineLaneInputs& in) { in.decoder.cpu_threads = 3; }, true, false, false},
        {"the encoder on the CPU", [](MoonshineLaneInputs& in) { in.encoder.backend_kind = ggml_runtime::GraphBackendKind::Cpu; }, false, true, false},
    };
    for (const Case& c : cases) {
        // Every edit starts from the same base, so a changed key can be put down to that one edit.
        MoonshineLaneInputs changed = base;
        c.edit(changed);
        // The comparison is checked against the expected flag in both directions: a key that
        // misses a needed part fails, and so does one that splits owners without need.
        EXPECT_EQ(moonshine_encoder_owner_key(*opened, base) == moonshine_encoder_owner_key(*opened, changed), c.same_encoder) << c.name;
        EXPECT_EQ(moonshine_decoder_owner_key(*opened, base) == moonshine_decoder_owner_key(*opened, changed), c.same_decoder) << c.name;
        EXPECT_EQ(moonshine_unified_owner_key(*opened, base) == moonshine_unified_owner_key(*opened, changed), c.same_unified) << c.name;
    }
    MoonshineLaneInputs cpu = base;
    cpu.encoder.backend_kind = ggml_runtime::GraphBackendKind::Cpu;
    // The lane still names CUDA0, but the encoder's key must carry the CPU's device key, so that
    // CPU encoders are not kept apart by a device they do not run on. The decoder, left on the
    // device, keeps the lane's name.
    EXPECT_EQ(moonshine_encoder_owner_key(*opened, cpu).device.device, execution::cpu_device_key());
    EXPECT_EQ(moonshine_decoder_owner_key(*opened, cpu).device.device.route.text, "CUDA0");
}

}  // namespace
}  // namespace vestral::models::moonshine
