// The Qwen3-ASR executors the registry binds: concurrent requests on the imported pack share two
// owners and each comes back as one segment of the reference text; the window shape and the
// decoder-state plan are checked before any owner is built.
#include <algorithm>
#include <cmath>
#include <span>
#include <thread>

#include "arch/builtin_inventory.h"
#include "checkpoint_fixture.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "models/qwen/executor.h"
#include "models/qwen/lora_adapters.h"
#include "models/qwen/request_path.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"
#include "registry/audio_frame.h"
#include "registry/native_execution_services.h"
#include "registry/pack_handle.h"
#include "registry/request_dispatch.h"
#include "registry/transcript_update.h"
#include "registry/verified_pack.h"
#include "simulated_gpu.h"
#include "execution_scope.h"
#include "streamed_pcm.h"

namespace vestral::models::qwen {
namespace {

// Looked up once and shared by reference. A test that needs a different route changes a copy, so
// the other plans keep the registered adapter id.
const arch::AdapterRoute& qwen_route() {
    static const auto route = arch::adapter_route(*arch::find_builtin_descriptor("qwen3-asr-encoder-decoder"));
    return route;
}

// Builds the request as the executor receives it, without the registry's dispatch: no services and
// no proven cache plan, which a test adds where it needs one. The source is cloned, so several
// plans can be made from the fixture's one open pack. Rate and channels are parameters because the
// refusal tests send shapes the executor does not take.
registry::RequestExecutionPlan qwen_plan(const ggml_runtime::RuntimeSource& source, const std::vector<float>& samples,
                                        std::uint32_t rate = 16000, std::uint16_t channels = 1) {
    registry::RequestExecutionPlan plan{.options = {},
                                        .adapter_route = qwen_route(),
                                        .pack = {registry::clone_runtime_source(source), nullptr, nullptr},
                                        .services = nullptr,
                                        .decoder_state_plan = nullptr,
                                        .audio = {}};
    plan.audio = {audio::AudioSamples::shared(samples), rate, channels};
    // Timestamps are asked for in each of these plans, so the direct executor tests also run the
    // word timing path.
    plan.options.word_timestamps = true;
    return plan;
}

// A plain text search, not a JSON parser: it finds the quoted file name, the colon after it, and
// then the text between the next two quotes. For "a.wav": "qz" it returns qz. `file` must be a key
// of transcripts.json, and its value a string without escaped quotes, which would end the text
// early.
std::string transcript_of(const std::string& file) {
    std::ifstream in(test::checkpoint_folder().folder() / "transcripts.json");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto key = text.find("\"" + file + "\"");
    const auto open = text.find('"', text.find(':', key) + 1);
    return text.substr(open + 1, text.find('"', open + 1) - open - 1);
}

class QwenExecutor : public ::testing::Test {
protected:
    void SetUp() override {
        // The checkpoint script needs torch. GoogleTest does not run the body of a test whose
        // SetUp skipped or failed an ASSERT, so the tests may dereference `source` without
        // checking it.
        if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
        auto opened = ggml_runtime::open_runtime_source(test::imported_pack());
        ASSERT_TRUE(opened);
        source.emplace(std::move(*opened));
    }
    // Optional because the pack can be opened only after the torch check, when the fixture object
    // already exists.
    std::optional<ggml_runtime::RuntimeSource> source;
    // GoogleTest makes a new fixture object for each test, so each starts with its own pair of
    // executors and inherits no cached owners or host half from the test before. Tests that count
    // or replace builds make a separate pair.
    const registry::BuiltinExecutorPair executors = new_qwen3_asr_executors();
};

// Through the registry's dispatch, as the kernel runs them.
TEST_F(QwenExecutor, ThreeConcurrentRequestsOnTwoOwnersEachGiveOneSegmentOfTheReferenceText) {
    EXPECT_EQ(executors.batch->executor_id(), "qwen3-asr.ggml-executor.v1");
    EXPECT_EQ(executors.streaming->streaming_executor_id(), "qwen3-asr-ggml-snapshot-streaming-executor-v1");
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();
    auto verified = registry::verify_pack_header(*source);
    ASSERT_TRUE(verified) << verified.error().to_string();
    const std::vector<float> samples = test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav");
    const audio::AudioBuffer audio{audio::AudioSamples::shared(samples), 16000, 1};
    // Sized before the threads start and not resized after, so each thread can write to its own
    // element without a lock.
    std::vector<std::expected<registry::TranscriptionResult, registry::ExecutorBindingError>> results(3);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&] {
            registry::TranscriptionOptions options;
            options.word_timestamps = true;
            // Each request gets its own buffer object over the same samples, and its own options,
            // so the threads share nothing they write to except what the services and executors
            // guard themselves.
            result = registry::transcribe_verified_pack(*services, *verified, options, audio::AudioBuffer{audio.samples, 16000, 1});
        });
    }
    // All threads are joined before the first assertion. An ASSERT that returned while a thread
    // was still joinable would destroy that std::thread and end the process.
    for (auto& t : threads) t.join();
    for (const auto& result : results) {
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, transcript_of("chirp_1_0.wav"));
        // The chirp lasts one second, so a single segment has to span 0 to 1 exactly, with words
        // in it because timestamps were requested.
        ASSERT_EQ(result->segments.size(), 1u);
        EXPECT_EQ(result->segments[0].start, 0.0f);
        EXPECT_EQ(result->segments[0].end, 1.0f);
        EXPECT_FALSE(result->segments[0].words.empty());
    }
    // Lets the services drop what they hold for this pack while `services` and `verified` are
    // still alive.
    registry::release_verified_pack(*services, *verified);
}

TEST_F(QwenExecutor, ALiveSessionOfStreamedFramesEndsInTheReferenceText) {
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();
    auto verified = registry::verify_pack_header(*source);
    ASSERT_TRUE(verified) << verified.error().to_string();
    auto started = registry::start_verified_pack_session(*services, *verified, {.session_id = "s1"});
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(started->executor_id, "qwen3-asr-ggml-snapshot-streaming-executor-v1");
    const std::vector<float> samples = test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav");
    // The samples go in as 16-bit PCM, as a live client sends them, so the text must survive the
    // rounding from float and still equal the transcript of the whole file.
    auto finals = vestral::testing::streamed_final_text(*started->worker, vestral::testing::pcm16_samples(samples));
    ASSERT_TRUE(finals) << finals.error();
    EXPECT_EQ(*finals, transcript_of("chirp_1_0.wav"));
}

TEST_F(QwenExecutor, RequestsOfAnotherFamilyShapeOrCachePlanAreRefused) {
    const std::vector<float> silence(16000, 0.0f);
    const std::vector<float> chirp = test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav");
    // A copy with one id changed: the route is otherwise valid, so the refusal can come only from
    // the adapter check.
    arch::AdapterRoute other = qwen_route();
    other.adapter_id = "ggml-family-qwen3-asr-runtime-v2";
    // The cache plan the planner proves for the chirp, and one position more.
    const registry::PackHandle pack{registry::clone_runtime_source(*source), nullptr, nullptr};
    const registry::TranscriptionOptions none;
    // The request points to `pack` and `none` and does not own them; both are declared before it
    // and stay alive through the planning call.
    const registry::DecoderStatePlanRequest planning{&pack, &none, {chirp.size(), 16000, 0}, {chirp.size(), 16000, 1, 0}};
    auto proved = executors.batch->plan_decoder_state(qwen_route(), planning);
    ASSERT_TRUE(proved && *proved) << proved.error().to_string();
    // A copy, because the proven plan itself is still needed for the case that must succeed.
    auto widened = std::make_shared<registry::DecoderStatePlan>(**proved);
    // Read before the increments below, as the expected message names both numbers: the measured
    // count and the planned one, which is one higher.
    const std::uint64_t measured = widened->planned->states[0].first.positions;
    // The logical and reserved positions grow together, so the reserve still covers the logical
    // span. The plan stays consistent in itself and fails just on the comparison with what the run
    // measures.
    widened->planned->states[0].first.positions += 1;
    widened->planned->states[0].second.positions += 1;
    struct Case {
        std::string name;
        registry::RequestExecutionPlan plan;
        std::string error;  // empty: transcribed
    } cases[] = {
        {"8 kHz", qwen_plan(*source, silence, 8000, 1), "qwen3-asr ggml executor currently supports only 16000Hz mono input, got sample_rate=8000 channels=1"},
        {"stereo", qwen_plan(*source, silence, 16000, 2), "qwen3-asr ggml executor currently supports only 16000Hz mono input, got sample_rate=16000 channels=2"},
        {"family", qwen_plan(*source, silence), "qwen3-asr ggml executor requires adapter 'ggml-family-qwen3-asr-runtime-v1', got 'ggml-family-qwen3-asr-runtime-v2'"},
        {"proved plan", qwen_plan(*source, chirp), ""},
        {"plan one longer", qwen_plan(*source, chirp),
         fmt::format("qwen3-asr decoder-state capacity contract failed: causal decoder runtime measured {} KV positions, but the planner proved {}", measured,
                     measured + 1)},
    };
    // The three lines fill in what qwen_plan leaves at its default, by position in the table: 2 is
    // "family", 3 "proved plan", 4 "plan one longer". A case inserted before them shifts these
    // indices.
    cases[2].plan.adapter_route = other;
    cases[3].plan.decoder_state_plan = *proved;
    cases[4].plan.decoder_state_plan = widened;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The refused shapes and family carry silence, since they must fail before anything is
        // decoded. The two plan cases carry the chirp, because its length is what the plan was
        // proven for.
        auto result = executors.batch->execute(c.plan);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(result->text, transcript_of("chirp_1_0.wav"));
            EXPECT_EQ(result->stop, (registry::DecodeStop{2, false}));  // the end token stopped it
            continue;
        }
        ASSERT_FALSE(result);
        // The executor's error comes wrapped in the registry's, so the test looks for the inner
        // text and does not compare the whole.
        EXPECT_NE(result.error().to_string().find(c.error), std::string::npos) << result.error().to_string();
    }
}

// A hotword boosted far beyond the model's own logits is picked at every step until the
// repetition guard stops the decode: no end token stopped it.
TEST_F(QwenExecutor, ADecodeTheRepetitionGuardStopsReportsNoEndToken) {
    const std::vector<float> chirp = test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav");
    registry::RequestExecutionPlan plan = qwen_plan(*source, chirp);
    // The boost of 1000 is added in favour of "q", which drowns the end token as well, so the
    // decode cannot finish in the normal way.
    plan.options.hotwords = std::vector<std::string>{"q"};
    plan.options.hotword_boost = 1000.0f;
    auto result = executors.batch->execute(plan);
    ASSERT_TRUE(result) << result.error().to_string();
    // The first field is 0 here, where the normal decode of the same chirp reports 2 for its end
    // token. A guard stop is still a successful result, not an error.
    EXPECT_EQ(result->stop, (registry::DecodeStop{0, false})) << result->text;
}

// A hot word of weight 0 is the request's fault, not the engine's.
TEST_F(QwenExecutor, AHotWordOfWeightZeroIsRefusedAsTheRequestsFault) {
    registry::RequestExecutionPlan plan = qwen_plan(*source, test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav"));
    plan.options.hotwords = std::vector<std::string>{"q"};
    plan.options.hotword_boost = 0.0f;
    auto result = executors.batch->execute(plan);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().to_string().find("phrase-bias tokenization failed: tokenizer produced an empty phrase-bias token sequence"),
              std::string::npos)
        << result.error().to_string();
    // The flag lets a caller tell a bad request from a broken engine without reading the message,
    // so it must survive the conversion to the registry's error.
    EXPECT_TRUE(result.error().request_refused());
}

TEST_F(QwenExecutor, EncoderAndDecoderOwnersAreBuiltApartAndAPanickedBuildLeavesNothingBehind) {
    // Atomic because the owners build on their own actor threads while the test reads the counts
    // on its own.
    std::atomic<int> encoders = 0, decoders = 0;
    Qwen3AsrOwnerBuilds builds = default_qwen3_asr_owner_builds();
    // `real` copies the default build when the lambda is made, before the assignment replaces
    // builds.encoder. Reading builds.encoder inside the body would make the wrapper call itself.
    builds.encoder = [&, real = builds.encoder](const ggml_runtime::RuntimeSource& source,
                                                 const ggml_runtime::GraphRunnerOptions& options) -> std::expected<QwenAudioEncoderRunner, std::string> {
        // The post-increment numbers the builds from 0: build 0 throws, build 1 returns an error,
        // and from build 2 on the real encoder is made.
        const int build = encoders++;
        if (build == 0) throw std::runtime_error("injected");
        if (build == 1) return std::unexpected(std::string("refused"));
        return real(source, options);
    };
    builds.decoder = [&, real = builds.decoder](const ggml_runtime::RuntimeSource& source, const Qwen3AsrHostRuntime& host,
                                                 ggml_runtime::GraphBackendKind placement, bool graph_logits,
                                                 std::span<const qwen_decoder::QwenLoraTarget> lora) {
        ++decoders;
        return real(source, host, placement, graph_logits, lora);
    };
    const registry::BuiltinExecutorPair own = new_qwen3_asr_executors(std::move(builds));
    const std::vector<float> chirp = test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav");
    auto panicked = own.batch->execute(qwen_plan(*source, chirp));
    ASSERT_FALSE(panicked);
    // The exception thrown on the actor's thread reaches the caller as an error value that names
    // the owner and the exception's text. It does not end the process or leave the request
    // waiting.
    EXPECT_NE(panicked.error().to_string().find("qwen3-asr audio-encoder runtime ownership failed: pinned runtime actor build panicked: injected"),
              std::string::npos)
        << panicked.error().to_string();
    // A build that fails is the encoder's own failure, not the owner's.
    auto refused = own.batch->execute(qwen_plan(*source, chirp));
    ASSERT_FALSE(refused);
    // The search text starts at the colon, so the encoder's message must follow the outer prefix
    // directly, with no ownership text in between.
    EXPECT_NE(refused.error().to_string().find(": qwen3-asr audio encoder failed: refused"), std::string::npos) << refused.error().to_string();
    // Both failed requests stopped at the encoder, so no decoder was built for them.
    EXPECT_EQ(decoders, 0);
    // The next requests build an encoder owner anew and reuse both owners after that.
    for (int i = 0; i < 2; ++i) {
        auto result = own.batch->execute(qwen_plan(*source, chirp));
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, transcript_of("chirp_1_0.wav"));
    }
    // The thrown build, the refused build and the first good one make 3. The second good request
    // adds none, and the decoder was built once for both.
    EXPECT_EQ(encoders, 3);
    EXPECT_EQ(decoders, 1);
    // Dropping the runtime lets the idle owners go: the next request builds both anew.
    own.batch->release_all();
    auto rebuilt = own.batch->execute(qwen_plan(*source, chirp));
    ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
    // One more of each than before: release_all dropped both idle owners, not just one of them.
    EXPECT_EQ(encoders, 4);
    EXPECT_EQ(decoders, 2);
}

// A full-device lane on the simulated device, as the candidate's scope enters it.
execution::ExecutionLaneKey cuda_full_device_lane() {
    return {{{"CUDA0", std::nullopt, 2}, execution::ResolvedRoute{"CUDA0", std::nullopt, 1, 2}}, 1, 2};
}

// A full-device scope takes the scheduler off the options the layout choice reads, on the request's
// thread; the unified owner's actor, which carries no execution mode, builds with those options
// too, so the request runs unified with the scheduler switched on.
TEST_F(QwenExecutor, UnderAFullDeviceScopeTheUnifiedOwnerBuildsWithTheOptionsTheChoiceRead) {
    // The environment variable is set before any options are read and put back when the test ends,
    // so the scheduler setting does not reach other tests.
    const vestral::testing::ScopedEnv scheduled{"VESTRAL_GGML_USE_SCHEDULER", "1"};
    // The simulated device has 1 GiB, 1ull << 30 bytes. It is declared before the executors, so it
    // is destroyed after them and outlives the owners built on it.
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    const std::vector<float> chirp = test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav");
    registry::RequestExecutionPlan plan = qwen_plan(*source, chirp);
    plan.placement.placement_class = registry::PlacementClass::Gpu;
    const registry::BuiltinExecutorPair own = new_qwen3_asr_executors(default_qwen3_asr_owner_builds());
    // The unified layout needs both a GPU placement in the plan and a full-device lane on the
    // calling thread. The guard keeps the lane for the rest of the test, release_all included.
    execution::PreviousRequestLaneKey on_lane(cuda_full_device_lane());
    const auto mode = ggml_runtime::swap_native_execution_mode(ggml_runtime::NativeExecutionMode::FullDevice);
    auto result = own.batch->execute(plan);
    // Restored before the assertion, because a failing ASSERT returns at once and would leave the
    // full-device mode set for the tests that run after this one.
    ggml_runtime::swap_native_execution_mode(mode);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->text, transcript_of("chirp_1_0.wav"));
    own.batch->release_all();
}

// An idle unified owner serves only the encoder options it was built with: a job that takes other
// CPU threads gets an owner of its own, and one that takes the first's again takes the first's.
TEST_F(QwenExecutor, AnIdleUnifiedOwnerServesOnlyTheEncoderOptionsItWasBuiltWith) {
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    const std::vector<float> chirp = test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav");
    registry::RequestExecutionPlan plan = qwen_plan(*source, chirp);
    plan.placement.placement_class = registry::PlacementClass::Gpu;
    // A plain vector is enough: the requests run one after another, and a build finishes before
    // the execute call that needed it returns.
    std::vector<std::optional<std::uint64_t>> built;
    Qwen3AsrOwnerBuilds counted = default_qwen3_asr_owner_builds();
    counted.encoder = [&, real = counted.encoder](const ggml_runtime::RuntimeSource& source, const ggml_runtime::GraphRunnerOptions& options) {
        // Records the thread count an owner is built with, so the list shows both how many owners
        // were built and for which options.
        built.push_back(options.cpu_threads);
        return real(source, options);
    };
    const registry::BuiltinExecutorPair own = new_qwen3_asr_executors(std::move(counted));
    execution::PreviousRequestLaneKey on_lane(cuda_full_device_lane());
    const auto mode = ggml_runtime::swap_native_execution_mode(ggml_runtime::NativeExecutionMode::FullDevice);
    for (const std::uint64_t threads : {1, 2, 1}) {
        // The guard lives for one round of the loop, so each request sees its own thread count and
        // nothing is left over for the next.
        const ggml_runtime::JobCpuThreadsGuard job(threads);
        auto result = own.batch->execute(plan);
        // EXPECT and not ASSERT, so a failed round does not leave the loop before the execution
        // mode is put back. On failure the error text stands in for the transcript and shows up in
        // the comparison.
        EXPECT_EQ(result ? result->text : result.error().to_string(), transcript_of("chirp_1_0.wav")) << threads << " threads";
    }
    ggml_runtime::swap_native_execution_mode(mode);
    // Three requests but two builds: 1 and 2 each made an owner, and the third request, again with
    // 1, found the first still idle. The owner for 2 threads therefore did not push the other out.
    EXPECT_EQ(built, (std::vector<std::optional<std::uint64_t>>{1, 2}));
    own.batch->release_all();
}

TEST_F(QwenExecutor, OnAGpuOneUnifiedOwnerHoldsEncoderDecoderAndLogitsHeadOnOneLane) {
    // The device is there from the start, so what changes between the first request and the second
    // is the lane, not the hardware.
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    const std::vector<float> chirp = test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav");
    registry::RequestExecutionPlan plan = qwen_plan(*source, chirp);
    plan.placement.placement_class = registry::PlacementClass::Gpu;
    std::atomic<int> encoders = 0, unified = 0;
    Qwen3AsrOwnerBuilds counted = default_qwen3_asr_owner_builds();
    counted.encoder = [&, real = counted.encoder](const ggml_runtime::RuntimeSource& source, const ggml_runtime::GraphRunnerOptions& options) {
        ++encoders;
        return real(source, options);
    };
    counted.decoder = [&, real = counted.decoder](const ggml_runtime::RuntimeSource& source, const Qwen3AsrHostRuntime& host,
                                                   ggml_runtime::GraphBackendKind placement, bool graph_logits,
                                                   std::span<const qwen_decoder::QwenLoraTarget> lora) {
        // Adds 1 only when the decoder is built with its logits head in the graph, which is how
        // the unified owner builds it. Decoders of the split layout add 0, so the counter tells
        // the two layouts apart.
        unified += graph_logits;
        return real(source, host, placement, graph_logits, lora);
    };
    const registry::BuiltinExecutorPair own = new_qwen3_asr_executors(std::move(counted));
    // Without a full-device lane the GPU request runs on the split owners.
    auto split = own.batch->execute(plan);
    ASSERT_TRUE(split) << split.error().to_string();
    EXPECT_EQ(split->text, transcript_of("chirp_1_0.wav"));
    // A GPU placement alone is not enough for the unified layout. This request has to run before
    // the lane guard below is made, or it would take the unified path too.
    EXPECT_EQ(unified, 0);

    execution::PreviousRequestLaneKey on_lane(cuda_full_device_lane());
    auto result = own.batch->execute(plan);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->text, transcript_of("chirp_1_0.wav"));
    EXPECT_EQ(unified, 1);
    // One encoder for the split owners and one for the unified owner: the unified layout does not
    // borrow the encoder already built for the split one.
    EXPECT_EQ(encoders, 2);
    // A decode that fails on the unified owner ends it: the next request builds a new one.
    const registry::PackHandle pack{registry::clone_runtime_source(*source), nullptr, nullptr};
    const registry::TranscriptionOptions none;
    auto proved = own.batch->plan_decoder_state(qwen_route(), {&pack, &none, {chirp.size(), 16000, 0}, {chirp.size(), 16000, 1, 0}});
    ASSERT_TRUE(proved && *proved);
    auto widened = std::make_shared<registry::DecoderStatePlan>(**proved);
    // As in the refusal test, both spans grow by one so that the plan fails on the measured count,
    // which is after the unified owner has been taken into use.
    widened->planned->states[0].first.positions += 1;
    widened->planned->states[0].second.positions += 1;
    registry::RequestExecutionPlan failing = qwen_plan(*source, chirp);
    // The GPU placement has to be copied, since qwen_plan leaves the default; without it the
    // failing request would not reach the unified owner that it is meant to end.
    failing.placement = plan.placement;
    failing.decoder_state_plan = widened;
    // This request reuses the idle unified owner and so adds no build. The counts of 2 and 3 below
    // come from the request after it.
    EXPECT_FALSE(own.batch->execute(failing));
    auto rebuilt = own.batch->execute(plan);
    ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
    EXPECT_EQ(rebuilt->text, transcript_of("chirp_1_0.wav"));
    EXPECT_EQ(unified, 2);
    EXPECT_EQ(encoders, 3);

    // A unified build that panics leaves the pool usable; a decoder without its logits head on the
    // device then leaves the owner without a logits lane, which the lane rule refuses.
    std::atomic<int> headless_builds = 0;
    Qwen3AsrOwnerBuilds builds = default_qwen3_asr_owner_builds();
    // The flag for the logits head is left unnamed and replaced by false, so the real build gives
    // a decoder that lacks what the unified layout asked for.
    builds.decoder = [&, real = builds.decoder](const ggml_runtime::RuntimeSource& source, const Qwen3AsrHostRuntime& host,
                                                 ggml_runtime::GraphBackendKind placement, bool,
                                                 std::span<const qwen_decoder::QwenLoraTarget> lora) {
        // The first build throws and later ones go on, so one pair of executors shows both the
        // panic and, after it, the lane refusal.
        if (headless_builds++ == 0) throw std::runtime_error("injected");
        return real(source, host, placement, false, lora);
    };
    const registry::BuiltinExecutorPair headless = new_qwen3_asr_executors(std::move(builds));
    auto panicked = headless.batch->execute(plan);
    ASSERT_FALSE(panicked);
    // The message names "unified-runtime", where the split layout's failure above names
    // "audio-encoder", so the text tells which kind of owner failed to build.
    EXPECT_NE(panicked.error().to_string().find("qwen3-asr unified-runtime runtime ownership failed: pinned runtime actor build panicked: injected"),
              std::string::npos)
        << panicked.error().to_string();
    auto refused = headless.batch->execute(plan);
    ASSERT_FALSE(refused);
    // Encoder and decoder both match the expected direct GPU lane, shown as (Gpu, false); the
    // missing logits lane alone makes the check fail.
    EXPECT_NE(refused.error().to_string().find(": qwen3-asr runtime contract check failed: unified runtime requires one direct GPU lane: "
                                               "expected=(Gpu, false), encoder=(Gpu, false), decoder=(Gpu, false), logits=None"),
              std::string::npos)
        << refused.error().to_string();
    // The build itself worked and its result was rejected, so the error must read as a contract
    // failure and not as a failure of the owner.
    EXPECT_EQ(refused.error().to_string().find("runtime ownership failed"), std::string::npos) << refused.error().to_string();
    // One build for each request: neither the panic nor the refusal was retried within the same
    // request.
    EXPECT_EQ(headless_builds, 2);
}

// An adapter pack for the imported pack: rank 2 on one tensor, every B value `b`.
std::filesystem::path write_adapter(const std::filesystem::path& dir, const ggml_runtime::RuntimeSource& base, const std::string& target,
                                    std::uint64_t in, std::uint64_t out, float b_value) {
    // The adapter has to name the base model it belongs to, so the id is read from the pack itself
    // and stays right when the fixture's pack changes.
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(base.path_text(), base.bytes(), ggml_runtime::kRuntimePackParseLimits);
    // EXPECT, because ASSERT returns without a value and does not compile in a function that
    // returns a path.
    EXPECT_TRUE(metadata);
    const std::string model_id = std::get<std::string>(metadata->values.at("vestral.model.id").v);
    // The content id has the form "sha256:" plus the digest; substr(7) cuts the seven characters
    // of the prefix, as this key holds the digest alone. Rank and alpha are both 2, so the usual
    // LoRA factor alpha / rank is 1 and the change to the weight is just the product of B and A.
    ggml_runtime::PackMetadataMap m = {
        {"vestral.package.kind", {std::string("adapter-pack")}},
        {"vestral.adapter.version", {std::uint32_t{1}}},
        {"vestral.adapter.method", {std::string("lora")}},
        {"vestral.adapter.id", {std::string("qwen-test-adapter")}},
        {"vestral.adapter.base.model_id", {model_id}},
        {"vestral.adapter.base.pack_sha256", {ggml_runtime::runtime_source_content_id(base).substr(7)}},
        {"vestral.adapter.rank", {std::uint32_t{2}}},
        {"vestral.adapter.alpha", {std::uint32_t{2}}},
        {"vestral.adapter.dtype", {std::string("f32")}},
        {"vestral.adapter.min_vestral_version", {std::string("0.1.0")}},
        {"vestral.adapter.target_tensors", {std::vector<std::string>{target}}},
    };
    // The sizes follow from rank 2. For a 64 to 32 tensor, A has 128 values and B has 64. A is not
    // zero, so `b_value` alone decides the effect: 0 makes the product zero and leaves the base
    // weight as it is.
    const std::vector<float> a(in * 2, 0.5f), b(2 * out, b_value);
    // Copies the floats into bytes, 4 for each value, as the writer takes raw tensor data.
    auto bytes = [](const std::vector<float>& v) {
        const auto* raw = reinterpret_cast<const unsigned char*>(v.data());
        return std::vector<unsigned char>(raw, raw + v.size() * 4);
    };
    const auto a_bytes = bytes(a), b_bytes = bytes(b);
    // Shapes are in ggml order, with the fastest-running dimension first: A is {in, 2} and B is
    // {2, out}, so the shared rank of 2 disappears in the product.
    const std::vector<ggml_runtime::GgufPackTensor> tensors = {{target + ".lora_a", {in, 2}, a_bytes, ggml_runtime::GgufPackTensorType::F32},
                                                               {target + ".lora_b", {2, out}, b_bytes, ggml_runtime::GgufPackTensorType::F32}};
    // The name holds the target and the B value, so a second call with the same pair in the same
    // folder returns the file already written, and with it the same adapter. The sizes are not in
    // the name, so one pair must go with one set of sizes.
    const auto path = dir / fmt::format("{}.{}.vadp", target, b_value);
    if (std::filesystem::exists(path)) return path;
    auto written = ggml_runtime::write_gguf_pack(path, m, tensors);
    EXPECT_TRUE(written) << (written ? "" : written.error().to_string());
    return path;
}

TEST_F(QwenExecutor, AnAdapterOfTheLanguageModelRidesOnTheDecoderAndAnyOtherIsRejected) {
    testing::TempDir dir;
    const std::vector<float> chirp = test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav");
    registry::RequestExecutionPlan plan = qwen_plan(*source, chirp);
    // A tensor of the audio encoder with a well-formed adapter: the target is the one thing to
    // object to. B is zero, so accepting it by mistake would still give the right text; only the
    // refusal shows the check.
    plan.options.active_adapter = registry::ActiveAdapter{write_adapter(dir.path(), *source, "audio.blk.0.attn_q.weight", 32, 32, 0).string(), 0};
    std::atomic<int> decoders = 0;
    Qwen3AsrOwnerBuilds builds = default_qwen3_asr_owner_builds();
    builds.decoder = [&, real = builds.decoder](const ggml_runtime::RuntimeSource& source, const Qwen3AsrHostRuntime& host,
                                                 ggml_runtime::GraphBackendKind placement, bool graph_logits,
                                                 std::span<const qwen_decoder::QwenLoraTarget> lora) {
        ++decoders;
        return real(source, host, placement, graph_logits, lora);
    };
    const registry::BuiltinExecutorPair own = new_qwen3_asr_executors(std::move(builds));
    auto rejected = own.batch->execute(plan);
    ASSERT_FALSE(rejected);
    EXPECT_NE(rejected.error().to_string().find("qwen3-asr runtime contract check failed: qwen3-asr lora adapter rejected: adapter target tensor "
                                                "'audio.blk.0.attn_q.weight' is not a qwen3-asr LLM LoRA target"),
              std::string::npos)
        << rejected.error().to_string();
    // A zero B leaves the base's text; a large one on the attention output changes it. Decoder
    // owners are kept per adapter: going back to the first reuses its owner.
    for (const float b : {0.0f, 50.0f, 0.0f}) {
        // Names the round by its B value, as 0 comes up twice.
        SCOPED_TRACE(b);
        plan.options.active_adapter = registry::ActiveAdapter{write_adapter(dir.path(), *source, "blk.0.attn_output.weight", 64, 32, b).string(), 0};
        auto adapted = own.batch->execute(plan);
        ASSERT_TRUE(adapted) << adapted.error().to_string();
        // Tests both directions at once: the text must equal the reference when B is 0 and must
        // differ when it is 50. The second half shows that the adapter really reaches the decoder.
        EXPECT_EQ(adapted->text == transcript_of("chirp_1_0.wav"), b == 0.0f) << adapted->text;
    }
    // The rejected adapter built no decoder, the first 0 built one and 50 another. The last 0
    // finds the first owner again, because write_adapter gave it the same file.
    EXPECT_EQ(decoders, 2);
}

// A resolved adapter keeps its host memory booked while it is cached or used, and gives it back after.
TEST_F(QwenExecutor, AResolvedAdapterKeepsItsHostMemoryBookedWhileItLives) {
    testing::TempDir dir;
    // The ledger is private to this test and the scope makes it the one that bookings go to, so
    // work elsewhere in the process does not move the numbers.
    auto ledger = std::make_shared<memory_admission::ExecutionMemoryLedger>(vestral::testing::kTestReserveMarginBytes);
    vestral::testing::TestExecutionScope scope(ledger);
    const auto committed = [&] { return ledger->domain_snapshot(memory_admission::MemoryDomain::system_memory()).committed; };
    // Tests compare against this starting value, not against zero, so they do not depend on what
    // the scope itself may have booked.
    const std::uint64_t before = committed();
    Qwen3AsrAdapters adapters;
    auto resolved = adapters.resolve(*source, registry::ActiveAdapter{write_adapter(dir.path(), *source, "blk.0.attn_output.weight", 64, 32, 1.0f).string(), 0});
    ASSERT_TRUE(resolved) << resolved.error();
    // A request may resolve to no adapter without an error, so the inner value is checked as well
    // before it is dereferenced.
    ASSERT_TRUE(*resolved);
    const auto retained = lora::lora_binding_retained_bytes(***resolved);
    ASSERT_TRUE(retained);
    // At least the retained bytes: the booking may be larger than the binding itself, but not
    // smaller.
    EXPECT_GE(committed() - before, *retained);
    // Two holders keep the adapter alive, this handle and the cache. Both must let go before the
    // booking ends, so the handle is reset and then the cache is cleared.
    resolved->reset();
    adapters.clear();
    // Exact equality, so even a small booking left behind would show.
    EXPECT_EQ(committed(), before);
}

// A request with an adapter books its owners, host half and adapter; releasing the pack gives every byte back.
TEST_F(QwenExecutor, ReleasingThePackGivesBackWhatItsRequestsBooked) {
    testing::TempDir dir;
    auto ledger = std::make_shared<memory_admission::ExecutionMemoryLedger>(vestral::testing::kTestReserveMarginBytes);
    vestral::testing::TestExecutionScope scope(ledger);
    const auto committed = [&] { return ledger->domain_snapshot(memory_admission::MemoryDomain::system_memory()).committed; };
    const std::uint64_t before = committed();
    registry::RequestExecutionPlan plan = qwen_plan(*source, test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav"));
    // Zero B values, as this test looks at memory and not at the text; the adapter is still loaded
    // and booked like any other.
    plan.options.active_adapter = registry::ActiveAdapter{write_adapter(dir.path(), *source, "blk.0.attn_output.weight", 64, 32, 0).string(), 0};
    auto done = executors.batch->execute(plan);
    ASSERT_TRUE(done) << done.error().to_string();
    // Checks that the finished request still holds memory through its cached owners. Otherwise the
    // equality after the release would also hold for a run that booked nothing.
    EXPECT_GT(committed(), before);
    // Packs are released by content id, the same key the owners are cached under, so any clone of
    // the source names the same pack.
    executors.batch->release_pack(ggml_runtime::runtime_source_content_id(*source));
    EXPECT_EQ(committed(), before);
}

TEST_F(QwenExecutor, ThePlannerSizesTheSelfAttentionCacheFromThePackAndRefusesALanguage) {
    // The result has two levels: an error, or success with a planner that may be null. Both are
    // checked before the components are read.
    auto planner = executors.batch->decoder_state_planner(qwen_route());
    ASSERT_TRUE(planner && *planner);
    ASSERT_EQ((*planner)->components.size(), 1u);
    EXPECT_EQ((*planner)->components[0].id, "qwen3.decoder.self_kv");
    const registry::PackHandle pack{registry::clone_runtime_source(*source), nullptr, nullptr};
    registry::TranscriptionOptions options;
    // The request holds a pointer to `options`, so setting the language further down changes this
    // same request without building a new one.
    registry::DecoderStatePlanRequest request{&pack, &options, {16000, 16000, 0}, {16000, 16000, 1, 0}};
    auto plan = executors.batch->plan_decoder_state(qwen_route(), request);
    ASSERT_TRUE(plan) << plan.error().to_string();
    ASSERT_NE(*plan, nullptr);
    EXPECT_TRUE((*plan)->planned.has_value());
    options.language = "en";
    auto refused = executors.batch->plan_decoder_state(qwen_route(), request);
    ASSERT_FALSE(refused);
    // The planner refuses a language with the same reason as the prompt builder, so the request
    // fails at planning and not after owners were built.
    EXPECT_NE(refused.error().to_string().find(kQwen3AsrLanguageRefusal), std::string::npos) << refused.error().to_string();
}

// Executors whose planner counts its reads of the pack in `reads`.
registry::BuiltinExecutorPair executors_counting_pack_reads(int& reads) {
    // The counter is captured by reference, so the caller's `reads` must outlive the executors;
    // the tests below declare it first. The default function is copied before it is replaced, as
    // in the owner builds above.
    Qwen3AsrOwnerBuilds builds = default_qwen3_asr_owner_builds();
    builds.topology_from_pack = [&reads, real = builds.topology_from_pack](const Qwen3AsrDecoderStatePlanRequest& request,
                                                                           const ggml_runtime::GgufMetadata& pack) {
        ++reads;
        return real(request, pack);
    };
    return new_qwen3_asr_executors(std::move(builds));
}

// Prepare reads the pack only while its host half is not cached; the cached one plans alike.
TEST_F(QwenExecutor, ThePlannerReadsThePackOnlyUntilARequestCachedItsHostHalf) {
    int reads = 0;
    const registry::BuiltinExecutorPair own = executors_counting_pack_reads(reads);
    const registry::PackHandle pack{registry::clone_runtime_source(*source), nullptr, nullptr};
    registry::TranscriptionOptions options;
    const registry::DecoderStatePlanRequest request{&pack, &options, {16000, 16000, 0}, {16000, 16000, 1, 0}};
    auto first = own.batch->plan_decoder_state(qwen_route(), request);
    ASSERT_TRUE(first) << first.error().to_string();
    // Nothing has run on these executors yet, so there is no host half to plan from and the pack
    // is read once.
    EXPECT_EQ(reads, 1);
    // Running a request builds the host half and leaves it cached. The same planning request after
    // it must be answered from there, with the count still at 1.
    auto done = own.batch->execute(qwen_plan(*source, test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav")));
    ASSERT_TRUE(done) << done.error().to_string();
    auto cached = own.batch->plan_decoder_state(qwen_route(), request);
    ASSERT_TRUE(cached) << cached.error().to_string();
    EXPECT_EQ(reads, 1);
    ASSERT_TRUE((*cached)->planned && (*first)->planned);
    // Both plans are compared by their logical and reserved bytes, so a cached host half that
    // sized the cache differently from the pack would be caught.
    EXPECT_EQ(registry::state_bytes_debug((*cached)->planned->logical_bytes), registry::state_bytes_debug((*first)->planned->logical_bytes));
    EXPECT_EQ(registry::state_bytes_debug((*cached)->planned->reserve_bytes), registry::state_bytes_debug((*first)->planned->reserve_bytes));
    options.language = "en";
    auto refused = own.batch->plan_decoder_state(qwen_route(), request);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find(kQwen3AsrLanguageRefusal), std::string::npos) << refused.error().to_string();
    // The language check also holds on the cached path, and the refusal costs no read of the pack.
    EXPECT_EQ(reads, 1);
    // Without the cached host half the pack is read again.
    options.language.reset();
    // Drops the cached host half along with the owners, which sends the next planning call back to
    // the pack: the count goes from 1 to 2.
    own.batch->release_all();
    ASSERT_TRUE(own.batch->plan_decoder_state(qwen_route(), request));
    EXPECT_EQ(reads, 2);
}

// Releasing the pack lets its cached host half go with its owners; another pack's release keeps it.
TEST_F(QwenExecutor, ReleasingThePackDropsItsCachedHostHalf) {
    int reads = 0;
    const registry::BuiltinExecutorPair own = executors_counting_pack_reads(reads);
    const registry::PackHandle pack{registry::clone_runtime_source(*source), nullptr, nullptr};
    registry::TranscriptionOptions options;
    const registry::DecoderStatePlanRequest request{&pack, &options, {16000, 16000, 0}, {16000, 16000, 1, 0}};
    // The request runs before any planning, and it builds its host half without going through the
    // counted function, so `reads` is still 0 when the first plan is made.
    auto done = own.batch->execute(qwen_plan(*source, test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav")));
    ASSERT_TRUE(done) << done.error().to_string();
    // An id that matches no cached pack. The plan after it still needs no read, so a release must
    // compare ids and not clear the whole cache.
    own.batch->release_pack("sha256:another-pack");
    ASSERT_TRUE(own.batch->plan_decoder_state(qwen_route(), request));
    EXPECT_EQ(reads, 0);
    own.batch->release_pack(ggml_runtime::runtime_source_content_id(*source));
    ASSERT_TRUE(own.batch->plan_decoder_state(qwen_route(), request));
    // The count moves to 1 after the release with the pack's own id: the host half is gone and
    // planning has to read the pack again.
    EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace vestral::models::qwen
