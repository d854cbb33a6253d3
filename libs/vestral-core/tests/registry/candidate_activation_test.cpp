/*
 * Walks a plan of execution candidates: each is reserved, then built on its own lane, and is
 * either selected or given up for the next. Failure has two channels: an error returned by the
 * build ends the walk, while a stage failure noted on the thread makes it move on even though the
 * build returned a value. The last tests apply this to a runtime that is already active, which is
 * either replaced by the next candidate or fails in place. The others check what an attempt leaves
 * behind in the receipt, telemetry, lease journal and cache. The build callbacks double as probes,
 * since they run inside the attempt.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "execution/cache_journal.h"
#include "execution/observation_sink.h"
#include "execution/request_execution_receipt.h"
#include "ggml_runtime/execution_telemetry.h"
#include "runtime_vocabulary/stage_failure.h"
#include "registry/candidate_activation.h"
#include "registry/candidate_reservation.h"
#include "vad/ggml_runtime.h"
#include "vad/model.h"
#include "vad/streaming.h"

namespace vestral::registry {
namespace {

using ggml_runtime::BackendProvider;
using Runtime = std::shared_ptr<int>;
using Aux = PolicyResolvedAuxRuntime<Runtime, std::string>;

// Any provider other than Cpu gets the Gpu kind, and the one id serves as both device and stable
// id.
ExecutionCandidate candidate(BackendProvider provider, CandidatePlacement placement, std::string id) {
    ExecutionCandidate c;
    // Copied here because the id is moved away further down; swapping the two steps would leave
    // the device name without its text.
    c.device = id;
    c.provider = provider;
    c.backend_kind = provider == BackendProvider::Cpu ? BackendDeviceKind::Cpu : BackendDeviceKind::Gpu;
    c.stable_id = std::move(id);
    c.placement = placement;
    return c;
}

// CpuOnly candidates are not checked for where their graph ran, so builds that compute nothing can
// still be selected from this plan.
const std::vector<ExecutionCandidate> kThree = {
    candidate(BackendProvider::Cpu, CandidatePlacement::CpuOnly, "cpu-a"),
    candidate(BackendProvider::Cpu, CandidatePlacement::CpuOnly, "cpu-b"),
    candidate(BackendProvider::Cpu, CandidatePlacement::CpuOnly, "cpu-c"),
};

// The hold stands for no memory, but it is not null, so a test can tell that the selected value
// carries its reservation.
ReserveStep granted() {
    return [](const ExecutionCandidate&) -> std::expected<ReservationHold, std::string> { return std::make_shared<int>(0); };
}

// Writes the timing trace while it lives and hands back what was written.
class TimingTrace {
public:
    // Must be constructed before the activation it observes. GoogleTest allows one stderr capture
    // at a time, so a second trace cannot start until the first has handed over its lines.
    TimingTrace() {
        setenv("VESTRAL_TIMING", "1", 1);
        ::testing::internal::CaptureStderr();
    }
    ~TimingTrace() { unsetenv("VESTRAL_TIMING"); }
    // Fetching the text ends the capture, so this is called once per trace, after the code under
    // test has run.
    std::vector<std::string> lines() {
        std::string text = ::testing::internal::GetCapturedStderr();
        std::vector<std::string> out;
        // Splits at each newline and drops whatever follows the last one: "a\nb\n" gives "a" and
        // "b", with no empty third line.
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            out.push_back(text.substr(at, end - at));
        }
        return out;
    }
};

bool contains(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

TEST(CandidateActivation, RecordedFailuresFallBackAndTheLastCandidateIsSelected) {
    execution::NativeExecutionServices services;
    // Weak pointers watch the runtimes without keeping them alive, so expiry shows that the
    // activation let go of them.
    std::vector<std::weak_ptr<int>> built;
    auto build = [&](const ExecutionCandidate& c) -> std::expected<Runtime, std::string> {
        // The value is the build's index: 0 for cpu-a, 1 for cpu-b, 2 for cpu-c. It later tells
        // which runtime was selected.
        auto runtime = std::make_shared<int>(static_cast<int>(built.size()));
        built.push_back(runtime);
        // The build still returns a runtime after this, so the noted failure is the sole sign that
        // the attempt went wrong.
        if (c.stable_id != "cpu-c") ggml_runtime::note_stage_failure("backend did not come up", "backend-init", 1);
        return runtime;
    };
    // An outer capture around the whole activation. It stays empty only if each attempt catches
    // its own notes before they get this far.
    ggml_runtime::StageFailureCapture caller;
    TimingTrace trace;
    auto result = activate_auxiliary_candidates(services, kThree, 0, "firered-stream-vad-realtime-v1", build, granted());
    // Collected before the assertions: a failing ASSERT returns at once, which would leave stderr
    // captured for the tests that follow.
    auto lines = trace.lines();
    ASSERT_EQ(result.outcome, AuxiliaryOutcome::Selected);
    EXPECT_EQ(result.position, 2u);
    EXPECT_EQ(*result.value->runtime, 2);
    EXPECT_NE(result.value->reservation, nullptr);
    EXPECT_TRUE(built[0].expired() && built[1].expired()) << "a failed candidate's runtime is discarded";
    EXPECT_FALSE(caller.first().has_value()) << "the attempts' failures stay in the attempts";
    // One retry line each for cpu-a and cpu-b, then one selected line for cpu-c.
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(contains(lines[i], "native_auxiliary_runtime: stage=execution_candidate event=retry "
                                       "auxiliary_stage=firered-stream-vad-realtime-v1 operation=build provider=cpu "
                                       "placement=CpuOnly failure=DeviceUnavailable failure_operation=backend-init"))
            << lines[i];
        EXPECT_FALSE(contains(lines[i], "did not come up")) << "the detail is not written";
    }
    EXPECT_TRUE(contains(lines[2], "stage=execution_candidate event=selected auxiliary_stage=firered-stream-vad-realtime-v1 "
                                   "provider=cpu placement=CpuOnly stable_id=cpu-c backend_kind=Cpu"))
        << lines[2];
}

TEST(CandidateActivation, AnAttemptRunsOnItsCandidatesLane) {
    execution::NativeExecutionServices services;
    const ExecutionCandidate vk = candidate(BackendProvider::Vulkan, CandidatePlacement::FullDevice, "vk0");
    const ExecutionCandidate cpu = candidate(BackendProvider::Cpu, CandidatePlacement::CpuOnly, "cpu");
    const execution::ExecutionLaneKey vk_lane{{{"vk0", std::nullopt, 4}, execution::ResolvedRoute{"vk0", std::nullopt, 1, 4}}, 1, 2};
    const execution::ExecutionLaneKey cpu_lane{{{"cpu", std::nullopt, 0}, execution::ResolvedRoute{"cpu", std::nullopt, 0, 0}}, 0, 0};
    struct Case {
        ExecutionCandidate candidate;
        ggml_runtime::LaneDevice graph_backend;
        // Empty when the attempt is expected to run without a device lane.
        std::optional<execution::ExecutionLaneKey> lane;
    };
    const Case cases[] = {
        {vk, ggml_runtime::ExactDevicePin{"vk0", std::nullopt, 0, true, BackendProvider::Vulkan}, vk_lane},
        {cpu, ggml_runtime::CoarseTarget::CpuOnly, cpu_lane},
        // A CPU provider on a device placement is incompatible: the attempt has no device lane.
        {candidate(BackendProvider::Cpu, CandidatePlacement::FullDevice, "cpu"),
         ggml_runtime::ExactDevicePin{"cpu", std::nullopt, 0, false, BackendProvider::Cpu}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.candidate.stable_id + " " + std::string(candidate_placement_name(c.candidate.placement)));
        // Taken before the attempt, so that the last check compares with what the thread really
        // had and not with an assumed default.
        const auto outside = execution::current_device_lane_scope();
        auto op = [&]() -> std::expected<int, std::string> {
            // The lane, graph backend, placement and services slot are read from the current
            // thread, so these checks work only inside the operation, while the attempt has them
            // set.
            EXPECT_EQ(execution::current_device_lane_scope(), c.lane);
            EXPECT_EQ(ggml_runtime::current_thread_graph_backend(), c.graph_backend);
            EXPECT_EQ(execution::current_lane_placement(), static_cast<uint8_t>(c.candidate.placement));
            EXPECT_EQ(execution::current_services_slot().number, services.owner_number());
            return 0;
        };
        // Runs a single attempt without the walk around it, so no other candidate can hide a wrong
        // lane.
        auto outcome = run_candidate_attempt(services, c.candidate, granted(), op);
        // The operation's value comes back for each row, including the one that has no device
        // lane.
        EXPECT_TRUE(outcome.result.has_value());
        EXPECT_EQ(execution::current_device_lane_scope(), outside) << "the thread's lane comes back";
    }
}

TEST(CandidateActivation, EndsWithoutAttempts) {
    execution::NativeExecutionServices services;
    int builds = 0;
    auto build = [&](const ExecutionCandidate&) -> std::expected<Runtime, std::string> { return std::make_shared<int>(++builds); };
    // An operation error with nothing recorded is returned at once; an empty tail is an empty plan.
    auto failing = [&](const ExecutionCandidate&) -> std::expected<Runtime, std::string> {
        ++builds;
        return std::unexpected(std::string("bad input"));
    };
    // Two candidates are left after cpu-a, yet the build count stays at 1: a returned error says
    // the operation itself is wrong, and another device would not change that.
    auto failed = activate_auxiliary_candidates(services, kThree, 0, "s", failing, granted());
    EXPECT_EQ(failed.outcome, AuxiliaryOutcome::OperationFailed);
    EXPECT_EQ(failed.error, "bad input");
    EXPECT_EQ(builds, 1);
    // Position 3 is one past the last of the three candidates. This build would succeed and raise
    // the count to 2, so the unchanged 1 shows that it was not called.
    auto empty = activate_auxiliary_candidates(services, kThree, 3, "s", build, granted());
    EXPECT_EQ(empty.outcome, AuxiliaryOutcome::EmptyPlan);
    EXPECT_EQ(builds, 1);
}

TEST(CandidateActivation, RefusedReservationFailsWithoutBuilding) {
    execution::NativeExecutionServices services;
    int builds = 0;
    auto build = [&](const ExecutionCandidate&) -> std::expected<Runtime, std::string> { return std::make_shared<int>(++builds); };
    // The text returned here must come out unchanged as the detail of the attempt's failure.
    ReserveStep refused = [](const ExecutionCandidate&) -> std::expected<ReservationHold, std::string> {
        return std::unexpected(std::string("declared resident bytes are unknown and cannot be reserved as zero"));
    };
    // The plan is cut to one candidate, so the refusal is also the end of the walk and its failure
    // is handed back instead of being passed over.
    auto result = activate_auxiliary_candidates(services, std::span(kThree).first(1), 0, "s", build, refused);
    ASSERT_EQ(result.outcome, AuxiliaryOutcome::Exhausted);
    EXPECT_EQ(result.failure, (CandidateAttemptFailure{CandidateFailureClass::CapacityUnavailable, "candidate-activation-reserve",
                                                       "declared resident bytes are unknown and cannot be reserved as zero"}));
    // The error field is for errors returned by the operation. A refused reservation is a
    // candidate failure and goes in the failure field, so callers have to look at the outcome
    // first.
    EXPECT_FALSE(result.error.has_value());
    EXPECT_EQ(builds, 0);
}

TEST(CandidateActivation, EachAttemptRecordsItsRunnersInAFreshReceiptSection) {
    execution::NativeExecutionServices services;
    auto receipt = std::make_shared<execution::RequestExecutionReceipt>();
    execution::NativeExecutionScope request;
    // The build gets no receipt as an argument. Its observations reach this one through the
    // recorder in the thread's scope, so the scope has to be entered before the activation.
    request.receipt_recorder = execution::RequestReceiptRecorder{execution::receipt_scope_handles(receipt), {}};
    auto entered = execution::enter_native_execution_scope(std::move(request));
    const ggml_runtime::BackendDeviceDescription host{"CPU", "host", "cpu", std::nullopt, std::nullopt};
    uint64_t runners = 0;
    // Each attempt's runner reports its candidate's id as the device it ran on.
    auto build = [&](const ExecutionCandidate& c) -> std::expected<Runtime, std::string> {
        // The counter gives cpu-a key 1, cpu-b key 2 and cpu-c key 3, so each section can be
        // traced to its attempt by key as well as by device name.
        execution::record_execution_observation(++runners, 0, "CPU", BackendProvider::Cpu, c.stable_id, host, false);
        if (c.stable_id != "cpu-c") ggml_runtime::note_stage_failure("backend did not come up", "backend-init", 1);
        return std::make_shared<int>(0);
    };
    ggml_runtime::StageFailureCapture caller;
    auto result = activate_auxiliary_candidates(services, kThree, 0, "s", build, granted());
    ASSERT_EQ(result.outcome, AuxiliaryOutcome::Selected);
    auto section = receipt->runner_section();
    ASSERT_TRUE(section);
    EXPECT_EQ(section->device_name, "cpu-c");
    // Had the attempts shared one section, the set would be {1, 2, 3}.
    EXPECT_EQ(section->backend_keys, std::set<uint64_t>{3});
    const auto history = receipt->section_history();
    ASSERT_EQ(history.size(), 2u) << "the failed attempts' sections are kept";
    EXPECT_EQ(history[0].runner_section->device_name, "cpu-a");
    EXPECT_EQ(history[1].runner_section->device_name, "cpu-b");
}

TEST(CandidateActivation, ASuccessfulAttemptLeavesItsTelemetryInTheReceipt) {
    execution::NativeExecutionServices services;
    const auto handles = execution::new_receipt_scope_handles({});
    execution::NativeExecutionScope request;
    request.receipt_recorder = execution::RequestReceiptRecorder{handles, {}};
    auto entered = execution::enter_native_execution_scope(std::move(request));
    // The first attempt's graph runs on its GPU but a stage fails; the second one succeeds there.
    auto build = [&](const ExecutionCandidate& c) -> std::expected<Runtime, std::string> {
        ggml_runtime::PlacementSummary placed;
        // Keyed by the candidate's own id, so the recorded device agrees with the FullDevice
        // placement. The counts 5 and 7 differ so that the totals show whose compute was kept.
        placed.count_map_a[c.stable_id] = c.stable_id == "Vulkan0" ? 5 : 7;
        ggml_runtime::record_compute_telemetry(false, 1, placed);
        // Noted after the compute has been recorded, so the failing attempt really has telemetry
        // that could leak into the receipt.
        if (c.stable_id == "Vulkan0") ggml_runtime::note_stage_failure("allocation failed", "direct-gallocr/commit");
        return std::make_shared<int>(0);
    };
    const std::vector<ExecutionCandidate> plan = {candidate(BackendProvider::Vulkan, CandidatePlacement::FullDevice, "Vulkan0"),
                                                  candidate(BackendProvider::Vulkan, CandidatePlacement::FullDevice, "Vulkan1")};
    auto result = activate_auxiliary_candidates(services, plan, 0, "s", build, granted());
    ASSERT_EQ(result.outcome, AuxiliaryOutcome::Selected);
    const auto contents = handles.receipt->contents();
    EXPECT_EQ(contents.telemetry.direct_computes, 1u);
    // Only the second attempt's 7 is there; merging both attempts would also show Vulkan0 with 5
    // and make two direct computes.
    EXPECT_EQ(contents.telemetry.count_map_a, (std::map<std::string, uint64_t>{{"Vulkan1", 7}}));
    const auto history = handles.receipt->section_history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].telemetry.direct_computes, 0u) << "a failed attempt stores no telemetry";
}

TEST(CandidateActivation, ATracedAttemptStartsTheLeaseJournalAfresh) {
    for (const bool traced : {true, false}) {
        SCOPED_TRACE(traced);
        execution::NativeExecutionServices services;
        // Leaves one entry in the journal before the activation starts. Without it the traced and
        // untraced runs would both read 0 and the test would show nothing.
        execution::MemoryLease earlier = execution::register_memory_lease(services.lease_ledger(), {}, {});
        ASSERT_TRUE(earlier.live());
        execution::NativeExecutionScope request;
        // The recorder is the only difference between the two runs; its presence is what makes an
        // attempt traced.
        if (traced) request.receipt_recorder = execution::RequestReceiptRecorder{execution::new_receipt_scope_handles({}), {}};
        auto entered = execution::enter_native_execution_scope(std::move(request));
        size_t journal_at_build = 0;
        auto build = [&](const ExecutionCandidate&) -> std::expected<Runtime, std::string> {
            // Read during the build because the journal is restarted before the build runs; a
            // reading after the activation could include entries made later.
            journal_at_build = services.lease_ledger().ledger->journal().size();
            return std::make_shared<int>(0);
        };
        auto result = activate_auxiliary_candidates(services, std::span(kThree).first(1), 0, "s", build, granted());
        ASSERT_EQ(result.outcome, AuxiliaryOutcome::Selected);
        // Untraced, the earlier lease's entry is still there and the size is 1; traced, it has
        // been cleared and the size is 0.
        EXPECT_EQ(journal_at_build, traced ? 0u : 1u);
    }
}

// A real CPU compute: the Stream-VAD graph warmed up on the host, by a stage that ignores the
// attempt's device and builds for the CPU.
std::expected<Runtime, std::string> compute_on_cpu(const ExecutionCandidate&) {
    // Replaces the device that the attempt has set for this thread. The swap returns the old
    // value, and Restore puts it back on each way out, including the early error returns.
    auto lane = ggml_runtime::swap_thread_graph_backend(ggml_runtime::CoarseTarget::CpuOnly);
    struct Restore {
        ggml_runtime::LaneDevice lane;
        ~Restore() { ggml_runtime::set_thread_graph_backend(std::move(lane)); }
    } restore{std::move(lane)};
    auto weights = vad::parse_stream_vad_weights();
    if (!weights) return std::unexpected(weights.error().to_string());
    // Has to come before the weights are moved into the model below, since the graph is built from
    // them.
    auto graph = vad::build_stream_vad_runtime(*weights, ggml_runtime::GraphBackendKind::Cpu, ggml_runtime::NativeExecutionMode::CpuOnly);
    if (!graph) return std::unexpected(graph.error().to_string());
    vad::FireRedRealtimeVadRuntime runtime{vad::new_stream_vad_session(vad::new_embedded_stream_vad_model(std::move(*weights))),
                                           std::move(*graph)};
    // The warm-up is what actually runs the graph. Without a compute there would be no CPU count
    // for the placement check or for the caller's telemetry to see.
    if (auto warm = vad::warm_up_stream_vad(runtime, 160); !warm) return std::unexpected(warm.error().to_string());
    return std::make_shared<int>(1);
}

TEST(CandidateActivation, AcceleratedCandidateWhoseGraphRanOnTheCpuFallsBack) {
    execution::NativeExecutionServices services;
    const std::vector<ExecutionCandidate> plan = {candidate(BackendProvider::Vulkan, CandidatePlacement::FullDevice, "vk0"),
                                                  candidate(BackendProvider::Cpu, CandidatePlacement::CpuOnly, "cpu")};
    auto build = compute_on_cpu;
    // With the Vulkan candidate alone, the placement violation ends the walk and can be inspected;
    // with the CPU candidate behind it, as in the second call, it is just a step on the way.
    auto placed = activate_auxiliary_candidates(services, std::span(plan).first(1), 0, "s", build, granted());
    ASSERT_EQ(placed.outcome, AuxiliaryOutcome::Exhausted);
    EXPECT_EQ(placed.failure->failure, CandidateFailureClass::PlacementViolation);
    EXPECT_EQ(placed.failure->stage, "execution-placement");
    // Compared as a prefix, because the count after the equals sign depends on the graph.
    EXPECT_TRUE(placed.failure->detail.starts_with("selected provider vulkan with FullDevice placement observed CPU="))
        << placed.failure->detail;
    // The same build now succeeds at position 1: it computes on the CPU both times, and for the
    // second candidate that is the requested placement.
    auto fallback = activate_auxiliary_candidates(services, plan, 0, "s", build, granted());
    ASSERT_EQ(fallback.outcome, AuxiliaryOutcome::Selected);
    EXPECT_EQ(fallback.position, 1u) << "a CpuOnly candidate is never checked for placement";
}

TEST(CandidateActivation, AFailedAttemptsComputesStillReachTheCallersTelemetry) {
    execution::NativeExecutionServices services;
    const auto caller = ggml_runtime::new_telemetry_sink();
    // The caller's sink has to be in place before the activation, so that computes made inside an
    // attempt have somewhere outside it to go.
    auto saved = ggml_runtime::swap_execution_telemetry(caller);
    const std::vector<ExecutionCandidate> plan = {candidate(BackendProvider::Vulkan, CandidatePlacement::FullDevice, "vk0")};
    auto build = compute_on_cpu;
    auto placed = activate_auxiliary_candidates(services, plan, 0, "s", build, granted());
    // The thread's previous sink is put back before the checks, so whatever they find, later tests
    // do not write into this one.
    ggml_runtime::execution_telemetry_restore(std::move(saved));
    EXPECT_EQ(placed.outcome, AuxiliaryOutcome::Exhausted);
    const auto seen = ggml_runtime::collect_telemetry(caller);
    // The lookup is guarded because at() throws on a missing key; a CPU count that was never
    // recorded then reads as 0 and fails the check normally. The receipt drops a failed attempt's
    // telemetry, but the caller's sink still counts its work.
    EXPECT_GT(seen.count_map_a.contains("CPU") ? seen.count_map_a.at("CPU") : 0, 0u);
}

TEST(CandidateActivation, ARefusedPackLaneFailsTheAttemptAtItsReservation) {
    const auto services = std::make_shared<const execution::NativeExecutionServices>();
    const std::vector<uint8_t> pack(4096, 5);
    int builds = 0;
    auto build = [&](const ExecutionCandidate&) -> std::expected<Runtime, std::string> { return std::make_shared<int>(++builds); };
    // Unlike granted(), this step looks up the auxiliary architecture and checks the candidate's
    // lane before it reserves the pack's mapping.
    const auto reserve = reserve_verified_pack(services, {nullptr, pack, true, "firered-punc", "sha256:punc"});
    // The Hip candidate's lane is not among those firered-punc permits, while the host lane is, so
    // one plan covers both the refusal and the fallback.
    const std::vector<ExecutionCandidate> plan = {candidate(BackendProvider::Hip, CandidatePlacement::Hybrid, "hip0"),
                                                  candidate(BackendProvider::Cpu, CandidatePlacement::CpuOnly, "cpu")};
    auto refused = activate_auxiliary_candidates(*services, std::span(plan).first(1), 0, "s", build, reserve);
    ASSERT_EQ(refused.outcome, AuxiliaryOutcome::Exhausted);
    EXPECT_EQ(refused.failure, (CandidateAttemptFailure{CandidateFailureClass::CapacityUnavailable, "candidate-activation-reserve",
                                                        "candidate activation lane is not permitted by auxiliary architecture firered-punc"}));
    // The lane is refused while reserving, before the build, so no runtime is made for a device
    // the architecture does not run on.
    EXPECT_EQ(builds, 0);
    auto selected = activate_auxiliary_candidates(*services, plan, 0, "s", build, reserve);
    ASSERT_EQ(selected.outcome, AuxiliaryOutcome::Selected);
    EXPECT_EQ(selected.position, 1u);
    EXPECT_NE(selected.value->reservation, nullptr) << "the host lane's mapping stays reserved with its runtime";
}

TEST(CandidateActivation, FailedAttemptLeavesNoCacheEntry) {
    execution::NativeExecutionServices services;
    std::vector<std::string> published;
    auto build = [&](const ExecutionCandidate& c) -> std::expected<Runtime, std::string> {
        // Running the entry is what publishes, and it then adds the candidate's id to the list.
        // The id is copied into the closure, so the entry does not depend on the candidate
        // reference.
        execution::CacheEntry entry = [&published, id = c.stable_id] { published.push_back(id); };
        execution::stage_cache_commit(entry);
        // The failure comes after the entry was staged, so the attempt has something to throw
        // away. A note made before staging would not show whether staged entries are dropped.
        if (c.stable_id == "cpu-a") ggml_runtime::note_stage_failure("short", "host_state_admission");
        return std::make_shared<int>(0);
    };
    auto result = activate_auxiliary_candidates(services, kThree, 0, "s", build, granted());
    ASSERT_EQ(result.outcome, AuxiliaryOutcome::Selected);
    // The entry of cpu-a was dropped with its attempt, cpu-b's was published once, and cpu-c was
    // not reached.
    EXPECT_EQ(published, std::vector<std::string>{"cpu-b"});
}

// Produces the state after a successful first activation: one active runtime, plus the build and
// reserve steps a later invocation needs to move on. The build must succeed for one of the two
// candidates, because the result's value is taken directly.
Aux active_aux(std::function<std::expected<Runtime, std::string>(const ExecutionCandidate&)> build) {
    Aux aux;
    aux.candidates = {kThree[0], kThree[1]};
    aux.services = std::make_shared<const execution::NativeExecutionServices>();
    aux.build = std::move(build);
    aux.reserve = granted();
    aux.stage = "firered-stream-vad-realtime-v1";
    auto first = activate_auxiliary_candidates(*aux.services, aux.candidates, 0, aux.stage, aux.build, aux.reserve);
    aux.active.emplace(std::move(*first.value));
    return aux;
}

// The value names the candidate, 0 for cpu-a and 1 for any other, so an operation can tell which
// runtime it was given.
std::expected<Runtime, std::string> numbered(const ExecutionCandidate& c) { return std::make_shared<int>(c.stable_id == "cpu-a" ? 0 : 1); }

// Fails with a recorded failure on the runtime built for the first candidate.
std::expected<std::pair<int, bool>, std::string> reset_op(Runtime& runtime) {
    // A value is returned even after the note, as with the builds above: the recorded failure
    // decides, not the return value. The second half of the pair comes back as the result's pin
    // flag.
    if (*runtime == 0) ggml_runtime::note_stage_failure("device lost", "stream-vad-reset", 2);
    return std::pair{*runtime, true};
}

TEST(CandidateActivation, ReplaySafeInvocationMovesOnAndEndsExhausted) {
    Aux aux = active_aux(numbered);
    TimingTrace trace;
    // Runtime 0 fails with a lost device and is given up, cpu-b is built as runtime 1, and the
    // operation runs again on it and returns 1. Running it twice is acceptable only because the
    // caller declares it safe to replay.
    auto moved = invoke_replay_safe(aux, reset_op);
    auto lines = trace.lines();
    ASSERT_EQ(moved.outcome, AuxiliaryOutcome::Selected);
    EXPECT_EQ(moved.value, 1);
    EXPECT_TRUE(moved.pin);
    EXPECT_EQ(aux.cursor, 1u);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(contains(lines[0], "event=retry auxiliary_stage=firered-stream-vad-realtime-v1 operation=invoke-replay-safe "
                                   "provider=cpu placement=CpuOnly failure=DeviceLost failure_operation=stream-vad-reset"))
        << lines[0];
    EXPECT_TRUE(contains(lines[1], "event=selected") && contains(lines[1], "stable_id=cpu-b")) << lines[1];

    auto always_lost = [](Runtime&) -> std::expected<std::pair<int, bool>, std::string> {
        ggml_runtime::note_stage_failure("device lost", "stream-vad-reset", 2);
        return std::pair{0, false};
    };
    // The cursor already stands on the last candidate, so this failure has nowhere to go. The
    // runtime is dropped as well.
    auto exhausted = invoke_replay_safe(aux, always_lost);
    EXPECT_EQ(exhausted.outcome, AuxiliaryOutcome::Exhausted);
    EXPECT_FALSE(aux.active.has_value());
    // Exhaustion is final: reset_op would succeed on a newly built cpu-b, but without an active
    // runtime nothing is built again.
    EXPECT_EQ(invoke_replay_safe(aux, reset_op).outcome, AuxiliaryOutcome::EmptyPlan);
}

TEST(CandidateActivation, PinnedFailureDiscardsTheRuntimeWithoutRetrying) {
    Aux aux = active_aux(numbered);
    // Taken before the call, because the active slot is emptied when the operation fails.
    std::weak_ptr<int> runtime = aux.active->runtime;
    TimingTrace trace;
    // The same operation that moved on to cpu-b under replay now ends here, although cpu-b is
    // still unused. No retry or selected line is written either.
    auto failed = run_candidate_activation(aux, reset_op);
    EXPECT_TRUE(trace.lines().empty());
    ASSERT_EQ(failed.outcome, AuxiliaryOutcome::PinnedFailed);
    EXPECT_EQ(failed.failure, (CandidateAttemptFailure{CandidateFailureClass::DeviceLost, "stream-vad-reset", "device lost"}));
    EXPECT_TRUE(runtime.expired());
    // With the runtime discarded, a second call finds nothing to run on and reports an empty plan
    // instead of repeating the old failure.
    EXPECT_EQ(run_candidate_activation(aux, reset_op).outcome, AuxiliaryOutcome::EmptyPlan);
}

}  // namespace
}  // namespace vestral::registry
