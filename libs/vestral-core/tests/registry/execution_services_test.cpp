/*
 * Tests the path of a request from a verified pack through the execution services to a family
 * executor, for whole transcriptions, live sessions and the snapshot requests of a session. A
 * scripted executor takes the place of the Dolphin family in a copy of the inventory and runs
 * whatever function a test has put in a global slot. The fixture fills and clears those slots, so
 * a script that captures a test's locals does not outlive its test. Snapshot tests build on the
 * same fixture but supply the family call in the request state, so there only planning goes
 * through the scripted executor. The remaining tests call routing, prompt merging and plan
 * rebinding directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "execution/native_execution_scope.h"
#include "execution/thread_hint.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/runtime_source.h"
#include "registry/native_execution_services.h"
#include "registry/request_dispatch.h"
#include "registry/snapshot_request.h"
#include "registry/unavailable_family_executor.h"
#include "prepared_runtime_fixture.h"
#include "registry_fixtures.h"

namespace vestral::registry {
namespace {

constexpr std::string_view kDolphin = "dolphin-ebranchformer-ctc-attention";

using Outcome = std::expected<TranscriptionResult, ExecutorBindingError>;
using Script = std::function<Outcome(const RequestExecutionPlan&)>;
using PlanScript = std::function<std::expected<SharedDecoderStatePlan, ExecutorBindingError>(const DecoderStatePlanRequest&)>;

using StartScript = std::function<std::expected<std::unique_ptr<StreamingSession>, ExecutorBindingError>(const StreamingSessionRequest&)>;

// What the test executor runs; the factory slot is a plain function, so the script lives here.
Script g_execute;
// An empty planning or start slot falls back to the family's own answer. The execute slot has no
// fallback: calling it while empty would throw std::bad_function_call, so the fixture gives it a
// default.
PlanScript g_plan;
StartScript g_start;

// A live session's worker that hears nothing.
class SilentWorker final : public StreamingSession {
public:
    streaming::WorkerStatus push_frame(const realtime::RealtimeAudioFrame&) override { return {}; }
    // An empty update list is a successful answer, so a caller sees a healthy worker that has
    // nothing to report.
    streaming::WorkerResult poll_partial() override { return streaming::UpdateList{}; }
    streaming::WorkerResult flush_partial() override { return streaming::UpdateList{}; }
    streaming::WorkerStatus warm_up() override { return {}; }
    void reset() override {}
    streaming::WorkerResult finish() override { return streaming::UpdateList{}; }
};

// Answers like the family's own executor, but runs the test's script.
class ScriptedFamilyExecutor final : public BuiltinExecutor, public BuiltinStreamingExecutor {
public:
    // Identity, adapter binding and routing questions go to the wrapped pair, so the services
    // register this executor under the family's real ids and the error texts carry them.
    explicit ScriptedFamilyExecutor(BuiltinExecutorPair inner) : inner_(std::move(inner)) {}
    std::string_view executor_id() const override { return inner_.batch->executor_id(); }
    AdapterBindingStrategy adapter_binding_strategy() const override { return inner_.batch->adapter_binding_strategy(); }
    std::expected<AdapterBindingStrategy, ExecutorBindingError> resolve_adapter_binding(const AdapterRoute& r) const override {
        return inner_.batch->resolve_adapter_binding(r);
    }
    bool supports_phrase_bias() const override { return inner_.batch->supports_phrase_bias(); }
    std::expected<std::optional<DecoderStatePlanner>, ExecutorBindingError> decoder_state_planner(
        const AdapterRoute& r) const override {
        return inner_.batch->decoder_state_planner(r);
    }
    std::expected<SharedDecoderStatePlan, ExecutorBindingError> plan_decoder_state(
        const AdapterRoute& r, const DecoderStatePlanRequest& request) const override {
        // The script sees only the planning request; the route is dropped, as it has already
        // served to pick this executor.
        return g_plan ? g_plan(request) : inner_.batch->plan_decoder_state(r, request);
    }
    Outcome execute(const RequestExecutionPlan& plan) const override { return g_execute(plan); }
    // Releases end here and are not passed on to the wrapped executors.
    void release_pack(std::string_view) override {}
    void release_all() override {}
    std::string_view streaming_executor_id() const override { return inner_.streaming->streaming_executor_id(); }
    std::expected<std::unique_ptr<StreamingSession>, ExecutorBindingError> start_session(
        const StreamingSessionRequest& request) const override {
        return g_start ? g_start(request) : inner_.streaming->start_session(request);
    }
    void streaming_release_all() override {}

private:
    BuiltinExecutorPair inner_;
};

// One object serves both the batch and the streaming side. The wrapped executor is the one for a
// family without a runtime, which still knows its ids from the descriptor, and its refusal is what
// a test meets when it leaves the start slot empty.
BuiltinExecutorPair scripted_dolphin() {
    return executor_pair(std::make_shared<ScriptedFamilyExecutor>(
        make_unavailable_family_executor(*arch::find_builtin_descriptor(kDolphin))));
}

// Holds one test's inventory copy, directory and scripts. The data members are initialised before
// the constructor body runs, so the row can be replaced there, ahead of any call to build().
class ExecutionServices : public ::testing::Test {
protected:
    ExecutionServices() {
        fixtures::row(table, kDolphin).executor_factory = scripted_dolphin;
        // The default script puts the sample count in its text: a window of 1600 samples gives
        // "heard 1600".
        g_execute = [](const RequestExecutionPlan& plan) -> Outcome {
            return TranscriptionResult{"heard " + std::to_string(audio::audio_samples_slice(plan.audio.samples).size()), {}, {}, {}};
        };
    }
    // Without this, a planning or start script left by one test would still answer in the next,
    // through references to locals that are gone.
    ~ExecutionServices() override {
        g_execute = nullptr;
        g_plan = nullptr;
        g_start = nullptr;
    }

    // Throws on failure because GoogleTest's ASSERT macros work only in functions that return
    // void; the exception carries the error text into the test report. The table is read at this
    // call, so changes to it must come first.
    SharedExecutionServices build() {
        auto services = build_native_execution_services(table);
        if (!services) throw std::runtime_error(services.error().to_string());
        return *services;
    }

    // Takes the regular way in: write the file, open it, verify its header. The result is moved
    // out of the expected value.
    VerifiedPack dolphin_pack() {
        test_packs::write_dolphin_pack(dir / "dolphin.vstr", test_packs::dolphin_metadata());
        auto source = ggml_runtime::open_runtime_source(dir / "dolphin.vstr");
        if (!source) throw std::runtime_error(source.error().message);
        auto verified = verify_pack_header(*source);
        if (!verified) throw std::runtime_error(verified.error().to_string());
        return std::move(*verified);
    }

    // A Granite Speech pack: a family whose runtime a build may leave out.
    VerifiedPack granite_pack() {
        test_packs::write_pack(dir / "granite.vstr", test_packs::asr_metadata("granite-speech", "granite-speech", "granite-speech.mel80x2.16khz.mono.v0",
                                                                             "granite-speech.greedy.seq2seq.v0", "granite-speech.gpt2-bpe.v0"));
        auto source = ggml_runtime::open_runtime_source(dir / "granite.vstr");
        if (!source) throw std::runtime_error(source.error().message);
        // Taken as verified without the family's contract, which this bare pack does not meet.
        auto probe = ggml_runtime::probe_gguf_runtime_source(*source);
        if (!probe) throw std::runtime_error(probe.error().message);
        // Metadata and tensor index both come from the one probe, and the index is shared so that
        // a plan can point at it without a copy.
        LoadedPack pack{*source, std::move(probe->first), std::make_shared<const ggml_runtime::GgufTensorIndex>(std::move(probe->second))};
        return {std::move(pack), ModelIdentity{ModelIdentity::Asr{"granite-speech", "granite-speech"}}};
    }

    // The argument n counts the floats in the buffer, whatever the channel count.
    static audio::AudioBuffer silence(size_t n, uint32_t rate = 16000, uint16_t channels = 1) {
        return {audio::AudioSamples::shared(std::vector<float>(n, 0.0f)), rate, channels};
    }

    fixtures::Table table = fixtures::inventory_copy();
    testing::TempDir dir;
    // Set as a member, so it is in force before a test body opens its first pack and stays so
    // until the fixture goes.
    testing::ScopedEnv in_process{"VESTRAL_GGUF_C_PARSER_SANDBOX", "off"};
};

TEST_F(ExecutionServices, ConsecutiveBuildsNumberInTurnShareTheBrokerAndAFailedBuildDrawsNoNumber) {
    auto first = build();
    auto duplicated = table;
    // Two rows with the same architecture make the build fail, and the refusal names that
    // architecture.
    duplicated.push_back(fixtures::row(duplicated, kDolphin));
    auto refused = build_native_execution_services(duplicated);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "could not build builtin executor-scope execution dispatch: duplicate builtin architecture "
              "'dolphin-ebranchformer-ctc-attention' in executor inventory");
    auto second = build();
    // The refused build came between the two good ones, so a difference of exactly one shows that
    // it used up no number.
    EXPECT_EQ(second->services_number(), first->services_number() + 1);
    EXPECT_EQ(first->broker(), second->broker());
    EXPECT_TRUE(first->dispatch().offline && first->dispatch().streaming);
    // The broker is shared between builds, but the lease ledgers are told apart by their receipt
    // keys.
    EXPECT_NE(first->lease_ledger().receipt_key, second->lease_ledger().receipt_key);
}

// The script records and checks what arrives in the plan, since the caller gets back only the
// transcription.
TEST_F(ExecutionServices, AVerifiedPackReachesItsFamilyExecutorWithTheWholePlan) {
    auto services = build();
    auto pack = dolphin_pack();
    TranscriptionOptions options;
    options.language = "en";
    options.prompt = "names";
    std::optional<execution::ExecutionSlot> services_slot;
    g_execute = [&](const RequestExecutionPlan& plan) -> Outcome {
        // Read inside the executor, because the services' scope is open only while the request
        // runs; the check after the call finds it closed.
        services_slot = execution::current_services_slot();
        EXPECT_EQ(plan.adapter_route.model_architecture, kDolphin);
        EXPECT_EQ(plan.options.language, "en");
        EXPECT_EQ(plan.options.prompt, "names");
        EXPECT_EQ(plan.audio.sample_rate_hz, 16000u);
        EXPECT_EQ(plan.services, services);
        // Compares pointers, not contents: the plan must carry the very index that was loaded with
        // the pack.
        EXPECT_EQ(plan.pack.index, pack.pack.index);
        EXPECT_EQ(plan.pack.source.path(), pack.pack.source.path());
        EXPECT_EQ(plan.decoder_state_plan, nullptr);
        return TranscriptionResult{"hello", {}, {}, {}};
    };
    auto result = transcribe_verified_pack(services, pack, options, silence(1600));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->text, "hello");
    ASSERT_TRUE(services_slot);
    EXPECT_EQ(services_slot->number, services->services_number());
    EXPECT_FALSE(execution::current_services_slot().set()) << "the request scope ends with the request";

    // An executor's own failure comes back with its id, the adapter and the reason in the text.
    // Ten samples are enough to reach the executor, so the complaint about length is the script's.
    g_execute = [](const RequestExecutionPlan& plan) -> Outcome {
        return std::unexpected(ExecutorBindingError{ExecutorBindingError::ExecutorFailed{"dolphin.ggml-executor.v0", plan.adapter_route.adapter_id, "window too short"}});
    };
    auto failed = transcribe_verified_pack(services, pack, options, silence(10));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "ggml executor 'dolphin.ggml-executor.v0' failed for adapter 'ggml-family-dolphin-runtime-v1': window too short");
}

TEST_F(ExecutionServices, AVerifiedPacksLiveSessionStartsOnItsStreamingExecutor) {
    auto services = build();
    auto pack = dolphin_pack();
    StreamingSessionRequest request{.session_id = "live-1", .partials_enabled = false};
    request.options.language = "en";
    request.adapter_route.adapter_id = "ggml-family-whisper-runtime-v1";  // the pack's route wins
    // A plain pointer, kept only to compare addresses later; the session owns the worker.
    const StreamingSession* started = nullptr;
    g_start = [&](const StreamingSessionRequest& r) -> std::expected<std::unique_ptr<StreamingSession>, ExecutorBindingError> {
        // Checked inside the script because the scope has closed again by the time the session is
        // returned.
        EXPECT_TRUE(execution::current_services_slot().set()) << "the session starts under the services' scope";
        EXPECT_EQ(r.adapter_route.adapter_id, "ggml-family-dolphin-runtime-v1");
        EXPECT_EQ(r.architecture_id, kDolphin);
        EXPECT_EQ(r.session_id, "live-1");
        EXPECT_EQ(r.options.language, "en");
        EXPECT_FALSE(r.partials_enabled);
        EXPECT_EQ(r.services, services);
        EXPECT_TRUE(r.pack && r.pack->index == pack.pack.index && r.pack->source.path() == pack.pack.source.path());
        auto worker = std::make_unique<SilentWorker>();
        started = worker.get();
        return worker;
    };
    auto session = start_verified_pack_session(services, pack, request);
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->executor_id, "dolphin-ggml-snapshot-streaming-executor-v1");
    // The worker comes back as the same object that the script made, with no wrapper around it.
    EXPECT_EQ(session->worker.get(), started);
    EXPECT_FALSE(execution::current_services_slot().set());

    g_start = nullptr;  // the family's own answer: no live sessions in this build
    // The request is used a second time with the same foreign adapter id, and the error again
    // names the pack's own adapter.
    auto refused = start_verified_pack_session(services, pack, request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "ggml executor 'dolphin-ggml-snapshot-streaming-executor-v1' failed for adapter "
                                           "'ggml-family-dolphin-runtime-v1': " + unavailable_runtime_reason("dolphin"));
}

// The cache lives outside the executor and is keyed by the pack's content id, so two requests for
// one pack meet on the same entry.
TEST_F(ExecutionServices, ASecondRequestOnTheSameServicesReusesThePreparedRuntime) {
    auto services = build();
    auto pack = dolphin_pack();
    test_family::TestCache cache = test_family::new_test_cache();
    test_family::Captures captures;
    g_execute = [&](const RequestExecutionPlan& plan) -> Outcome {
        auto runtime = prepared_runtime_for_pack<test_family::TestFamily>(
            cache, ggml_runtime::runtime_source_content_id(plan.pack.source), captures);
        // A failed preparation is turned into an executor failure, so it would reach the caller in
        // the usual error form.
        if (!runtime) return std::unexpected(ExecutorBindingError{ExecutorBindingError::ExecutorFailed{"dolphin.ggml-executor.v0", plan.adapter_route.adapter_id, runtime.error().text}});
        return TranscriptionResult{(*runtime)->state.weights, {}, {}, {}};
    };
    ::testing::internal::CaptureStderr();
    auto first = transcribe_verified_pack(services, pack, {}, silence(1600));
    auto second = transcribe_verified_pack(services, pack, {}, silence(1600));
    // Fetching the text also ends the capture. It comes before the assertions, since an early
    // return would leave stderr redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->text, "weights");
    EXPECT_EQ(second->text, "weights");
    // The preparation ran once for two requests. The log check after it shows only that a load was
    // reported for this pack, not how often.
    EXPECT_EQ(captures.site_runs, 1);
    EXPECT_NE(err.find("model_pack_load: pack_content_id=" + ggml_runtime::runtime_source_content_id(pack.pack.source)), std::string::npos) << err;
}

TEST_F(ExecutionServices, AWindowThatIsNotSixteenKilohertzMonoNeverReachesTheExecutor) {
    auto services = build();
    auto pack = dolphin_pack();
    // Reaching the script is itself the failure, so the refusals below must come from the steps
    // before the executor.
    g_execute = [](const RequestExecutionPlan&) -> Outcome {
        ADD_FAILURE() << "the executor ran";
        return TranscriptionResult{};
    };
    const std::string prefix = "ggml executor 'dolphin.ggml-executor.v0' failed for adapter 'ggml-family-dolphin-runtime-v1': ";
    struct Case {
        audio::AudioBuffer window;
        std::string text;
    };
    // The rate and the channel count are tested together: two channels at 16000 Hz get the same
    // sample-rate text, which then names 16000 Hz. With both the rate and the length at zero, the
    // rate is what is reported.
    const std::vector<Case> cases = {
        {silence(4410, 44100), "decoder-state planning received invalid sample rate 44100 Hz"},
        {silence(0, 0), "decoder-state planning received invalid sample rate 0 Hz"},
        {silence(3200, 16000, 2), "decoder-state planning received invalid sample rate 16000 Hz"},
    };
    for (const auto& c : cases) {
        auto result = transcribe_verified_pack(services, pack, {}, c.window);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), prefix + c.text);
    }
}

TEST_F(ExecutionServices, AFamilyOutsideThisBuildAnswersWithItsOwnText) {
    // A build without Granite Speech's runtime still reads its packs.
    fixtures::row(table, "granite-speech").executor_factory = nullptr;
    // The services are built after the factory has been removed, so they see the row without an
    // executor. The search is for the family's reason within the text, as the text around it
    // belongs to the executor error.
    auto result = transcribe_verified_pack(build(), granite_pack(), {}, silence(1600));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().to_string().find(unavailable_runtime_reason("granite-speech")), std::string::npos)
        << result.error().to_string();
}

// An empty route table makes both lookups miss, first by adapter and then by capability, and the
// message names the two.
TEST(ExecuteRequest, AnUnroutedAdapterNamesTheCapabilityTried) {
    auto result = execute_request(RouteTable{}, fixtures::plan_for(arch::adapter_route(*arch::find_builtin_descriptor(kDolphin))));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "no ggml executor is registered for adapter 'ggml-family-dolphin-runtime-v1' (family 'dolphin') and "
              "capability 'dedicated-runtime-executor-v1'");
}

TEST(MergeContextPrompt, Cases) {
    struct Case {
        std::optional<std::string_view> prompt, context;
        std::optional<std::string> merged;
    };
    // No value means that there is nothing to merge and the caller keeps its own prompt. Blank
    // context counts as none, and the ideographic space U+3000 counts as blank. When both texts
    // have content they are trimmed and joined by one line break.
    const Case cases[] = {
        {"keep", std::nullopt, std::nullopt},
        {"keep", " \u3000\t", std::nullopt},
        {std::nullopt, " hello ", "hello"},
        {"  ", " hello ", "hello"},
        {" names: Ada ", " hello there\n", "names: Ada\nhello there"},
    };
    for (const auto& c : cases) EXPECT_EQ(merge_context_prompt(c.prompt, c.context), c.merged);
}

// Builds a plan in which only the state list and max_samples vary between tests; the other
// envelope numbers stay fixed, so they cannot cause a difference.
SharedDecoderStatePlan plan_of(std::vector<DecoderStateComponent> states, uint64_t max_samples) {
    return std::make_shared<const DecoderStatePlan>(DecoderStatePlan{std::move(states), {max_samples, 16000, 8, 0}});
}

// A request that needs 1000 samples is given the session's envelope of 48000, provided that the
// states match. Two absent plans are fine and give an absent plan. A session plan without a
// request plan is a changed state class, and cross-attention against self-attention is a refused
// rebind.
TEST(RebindToSessionReserve, KeepsTheSessionEnvelopeAndRefusesAChangedStateClass) {
    auto session = plan_of({{"self", DecoderStateKind::SelfAttentionKv}}, 48000);
    auto request = plan_of({{"self", DecoderStateKind::SelfAttentionKv}}, 1000);
    auto rebound = rebind_request_plan_to_session_reserve(request, session);
    ASSERT_TRUE(rebound && *rebound);
    EXPECT_EQ((*rebound)->envelope.max_samples, 48000u);
    // The star opens the expected value, so this checks for a successful answer that holds a null
    // plan. An error would not be caught as such here.
    EXPECT_FALSE(*rebind_request_plan_to_session_reserve(nullptr, nullptr));
    auto changed = rebind_request_plan_to_session_reserve(nullptr, session);
    ASSERT_FALSE(changed);
    EXPECT_TRUE(std::holds_alternative<DecoderStatePlanningError::StateClassChanged>(changed.error().kind));
    auto other = rebind_request_plan_to_session_reserve(plan_of({{"cross", DecoderStateKind::CrossAttentionKv}}, 1), session);
    ASSERT_FALSE(other);
    EXPECT_TRUE(std::holds_alternative<DecoderStatePlanningError::ResidentRebind>(other.error().kind));
}

// The family call is a function in the request state, so these tests do not use the execute slot.
// Planning still goes through the services to the scripted executor.
class SnapshotRequest : public ExecutionServices {
protected:
    // Gives the state values that the tests can recognise later: the prompt and its token ids, a
    // thread hint of 9 and a decode detail in the answer. The family call captures this fixture,
    // so the state must not outlive it.
    SnapshotRequestState state(SharedDecoderStatePlan session_plan) {
        SnapshotRequestState s{.pack = {clone_runtime_source(fixtures::scratch_source()), nullptr, nullptr}};
        s.options.prompt = "names";
        s.options.prompt_token_ids = std::vector<uint32_t>{7};
        s.options.thread_hint[0] = 9;
        s.adapter_route = arch::adapter_route(*arch::find_builtin_descriptor(kDolphin));
        s.executor_id = "dolphin-ggml-snapshot-streaming-executor-v1";
        s.adapter_id = s.adapter_route.adapter_id;
        s.services = services;
        s.session_plan = std::move(session_plan);
        s.family_request = [this](const RequestExecutionPlan& plan) -> Outcome {
            seen = plan;
            // The hint is read while the call runs, because it is put back before the caller could
            // look.
            hint_during = execution::current_thread_hint()[0];
            return TranscriptionResult{"partial", {}, {}, DecodeDetail{"x", {1}}};
        };
        return s;
    }
    // The base class is complete before this initialiser runs, so the services are built from the
    // table that already holds the scripted row.
    SharedExecutionServices services = build();
    // Stays empty until the family call runs, which lets the refusal tests prove that it never
    // did.
    std::optional<RequestExecutionPlan> seen;
    uint8_t hint_during = 0;
};

TEST_F(SnapshotRequest, CutsTheWindowToTheEnvelopeMergesTheContextAndRebinds) {
    auto session = plan_of({{"self", DecoderStateKind::SelfAttentionKv}}, 48000);
    g_plan = [](const DecoderStatePlanRequest& r) -> std::expected<SharedDecoderStatePlan, ExecutorBindingError> {
        // The planner already sees 48000 samples and not 80000, so the cut has to come before
        // planning.
        EXPECT_EQ(r.invocation.samples, 48000u);
        return plan_of({{"self", DecoderStateKind::SelfAttentionKv}}, 0);
    };
    auto s = state(session);
    std::vector<float> ramp(80000);
    // Each sample holds its own index, which shows where the window was cut: the newest 48000 of
    // 80000 are kept, so the first value is 80000 - 48000 = 32000.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    auto result = run_snapshot_request(s, {audio::AudioSamples::shared(ramp), 16000, 1}, " the tail ");
    ASSERT_TRUE(result) << result.error().to_string();
    // The family call did return a decode detail; the snapshot request removes it.
    EXPECT_FALSE(result->decode_detail);
    ASSERT_TRUE(seen);
    auto window = audio::audio_samples_slice(seen->audio.samples);
    ASSERT_EQ(window.size(), 48000u);
    EXPECT_EQ(window.front(), 32000.0f);
    EXPECT_EQ(seen->options.prompt, "names\nthe tail");
    // The token ids belong to the prompt without the context, so they are dropped once the context
    // is joined on.
    EXPECT_FALSE(seen->options.prompt_token_ids);
    ASSERT_TRUE(seen->decoder_state_plan);
    // The planner answered with an envelope of 0 samples; the value here is the session's, taken
    // over by the rebind.
    EXPECT_EQ(seen->decoder_state_plan->envelope.max_samples, 48000u);
    EXPECT_EQ(hint_during, 9);
    EXPECT_EQ(execution::current_thread_hint()[0], 0);

    // A window exactly as long as the envelope goes through whole. With no context, both the
    // prompt and its token ids survive.
    auto whole = run_snapshot_request(s, silence(48000), std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_EQ(audio::audio_samples_slice(seen->audio.samples).size(), 48000u);
    EXPECT_EQ(seen->options.prompt, "names");
    EXPECT_TRUE(seen->options.prompt_token_ids);
}

// The families key a snapshot's owners by the lane its plan carries: the session's.
TEST_F(SnapshotRequest, ThePlanCarriesTheSessionsLane) {
    auto s = state(nullptr);
    s.lane_key = {{{"Vulkan0"}, std::nullopt}, 1, 2};
    ASSERT_TRUE(run_snapshot_request(s, silence(1600), std::nullopt));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->lane, s.lane_key);
}

TEST_F(SnapshotRequest, RefusesWindowsItCannotPlanBeforeTheFamilyRuns) {
    auto s = state(plan_of({{"self", DecoderStateKind::SelfAttentionKv}}, 48000));
    // A null plan is a successful answer, so the last case fails later, at the comparison with the
    // session's plan.
    g_plan = [](const DecoderStatePlanRequest&) -> std::expected<SharedDecoderStatePlan, ExecutorBindingError> { return nullptr; };
    struct Case {
        audio::AudioBuffer window;
        std::string text;
    };
    const std::string prefix = "ggml executor 'dolphin-ggml-snapshot-streaming-executor-v1' failed for adapter "
                               "'ggml-family-dolphin-runtime-v1': ";
    // The rate is checked before the length, as the window with neither shows. The 96000-sample
    // windows exceed the 48000-sample envelope and the 1600-sample ones do not, so the refusal
    // does not depend on a cut.
    const std::vector<Case> cases = {
        {silence(0, 0), "decoder-state planning received invalid sample rate 0 Hz"},
        {silence(0), "decoder-state planning shape is invalid: decoder invocation must contain at least one sample"},
        // The families time their output at 16 kHz mono, cut or not.
        {silence(96000, 32000), "decoder-state planning received invalid sample rate 32000 Hz"},
        {silence(1600, 44100), "decoder-state planning received invalid sample rate 44100 Hz"},
        {silence(96000, 16000, 2), "decoder-state planning received invalid sample rate 16000 Hz"},
        {silence(1600), ""},  // the planner answers with no plan while the session has one
    };
    for (const auto& c : cases) {
        auto result = run_snapshot_request(s, c.window, std::nullopt);
        ASSERT_FALSE(result);
        // An empty text marks the case whose message is taken from the planning error itself.
        if (!c.text.empty()) {
            EXPECT_EQ(result.error().to_string(), prefix + c.text);
        }
        else EXPECT_EQ(result.error().to_string(), prefix + DecoderStatePlanningError{DecoderStatePlanningError::StateClassChanged{}}.to_string());
        EXPECT_FALSE(seen);
    }
}

TEST_F(SnapshotRequest, WithoutASessionPlanAnEmptyWindowReachesTheFamilyAndAThrowRestoresTheThread) {
    auto s = state(nullptr);
    // An empty window is refused only where a session plan exists; without one it goes through to
    // the family.
    ASSERT_TRUE(run_snapshot_request(s, silence(0), std::nullopt));
    EXPECT_FALSE(seen->decoder_state_plan);
    // Cleared so that the check after the next request shows whether the family ran again.
    seen.reset();
    auto other_rate = run_snapshot_request(s, silence(0, 0), std::nullopt);
    ASSERT_FALSE(other_rate);
    EXPECT_EQ(other_rate.error().to_string(),
              "ggml executor 'dolphin-ggml-snapshot-streaming-executor-v1' failed for adapter 'ggml-family-dolphin-runtime-v1': "
              "decoder-state planning received invalid sample rate 0 Hz");
    EXPECT_FALSE(seen);
    s.family_request = [](const RequestExecutionPlan&) -> Outcome { throw std::runtime_error("family fault"); };
    // The exception passes through to the caller and does not become an error value. The thread
    // hint and the services' scope must be restored on that way out as well.
    EXPECT_THROW((void)run_snapshot_request(s, silence(10), std::nullopt), std::runtime_error);
    EXPECT_EQ(execution::current_thread_hint()[0], 0);
    EXPECT_FALSE(execution::current_services_slot().set());
}

TEST_F(SnapshotRequest, RoutesPlanningByAdapterThenByCapability) {
    DecoderStatePlanRequest request;
    auto route = arch::adapter_route(*arch::find_builtin_descriptor(kDolphin));
    g_plan = [](const DecoderStatePlanRequest&) -> std::expected<SharedDecoderStatePlan, ExecutorBindingError> {
        return plan_of({{"self", DecoderStateKind::SelfAttentionKv}}, 5);
    };
    // A copy, so that taking an entry out leaves the services' own table as it was.
    RouteTable table = *services->dispatch().streaming;
    auto by_adapter = route_plan_decoder_state(table, route, request);
    ASSERT_TRUE(by_adapter && *by_adapter);
    // Extracting keeps the executor alive in the node, so the same one can be registered again
    // under the capability.
    auto adapter_entry = table.adapter_executors.extract(std::string(route.adapter_id));
    auto unrouted = route_plan_decoder_state(table, route, request);
    ASSERT_FALSE(unrouted);
    EXPECT_EQ(unrouted.error().to_string(),
              "no ggml executor is registered for adapter 'ggml-family-dolphin-runtime-v1' (family 'dolphin') and "
              "capability 'dedicated-runtime-executor-v1'");
    table.capability_executors.emplace(std::string(kDedicatedRuntimeCapability), adapter_entry.mapped());
    // With the adapter entry still gone, success here can only come from the lookup by capability.
    EXPECT_TRUE(route_plan_decoder_state(table, route, request));
}

// A key joins the pack's identity, the runtime's name with its placement, and the adapter, so a
// change in one of them gives a separate cache entry.
TEST_F(SnapshotRequest, RuntimeCacheKeys) {
    auto pack = dolphin_pack();
    RequestExecutionPlan plan = fixtures::plan_for(arch::adapter_route(*arch::find_builtin_descriptor(kDolphin)));
    auto key = runtime_cache_key_with_adapter(plan, "whisper", PlacementClass::Gpu, pack.pack.source);
    EXPECT_EQ(key.adapter_tag, "adapter=none");
    EXPECT_EQ(key.runtime_label, "whisper:Gpu");
    EXPECT_EQ(key.identity, ggml_runtime::runtime_source_content_id(pack.pack.source));
    EXPECT_TRUE(key.identity.starts_with("sha256:"));
    // Only the adapter's name goes into the tag, not the number beside it. Once an identity is
    // set, its first string replaces the content id, and "b" and "c" leave no trace in the key.
    plan.options.active_adapter = ActiveAdapter{"lora/a", 1};
    plan.options.identity = std::array<std::string, 3>{"model-x", "b", "c"};
    EXPECT_EQ(runtime_cache_key_with_adapter(plan, "qwen", PlacementClass::Cpu, pack.pack.source),
              (RuntimeCacheKey{"model-x", "qwen:Cpu", "adapter=lora/a"}));
}

}  // namespace
}  // namespace vestral::registry
