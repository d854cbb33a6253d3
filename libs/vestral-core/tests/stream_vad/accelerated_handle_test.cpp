/*
 * Opens realtime VAD sessions through handle_stream_vad_request against a simulated GPU and checks
 * where they run, how their runtimes are reused and how failures surface. An accelerated handle
 * holds a checkout from a pool in the services, and the runtime behind it belongs to an actor with
 * its own thread. Tests therefore read runtime state through on_actor and compute through
 * step_on_vulkan_lane. Destroying a handle gives its runtime back to the pool, so the inner scopes
 * in the tests decide when a runtime becomes idle.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "actors/call_pinned_actor.h"
#include "ggml-test-hooks.h"
#include "memory_admission/receipt_digest.h"
#include "stream_vad_fixture.h"
#include "vad/realtime_handle.h"

namespace vestral::vad {
namespace {

using ggml_runtime::BackendProvider;
using registry::BackendDeviceKind;
using registry::ExecutionCandidate;
using registry::CandidatePlacement;

// Lets a unique_ptr own the device, which comes from a create function and must go back through
// the matching destroy function.
struct DeviceDeleter {
    void operator()(ggml_test_device* d) const { ggml_test_device_destroy(d); }
};

// Our only accelerator: a simulated "Vulkan0" that computes with the CPU kernels.
std::unique_ptr<ggml_test_device, DeviceDeleter> simulated_vulkan() {
    // Value-initialised, so the fields not set below are zero.
    ggml_test_device_config c{};
    c.name = "Vulkan0";
    c.type = GGML_BACKEND_DEVICE_TYPE_GPU;
    c.host_buffers = true;
    c.memory_total = 1ull << 30;  // room beyond the process broker's 256 MiB reserve margin
    c.memory_kind = GGML_MEMORY_KIND_DEVICE_LOCAL;
    for (int i = 0; i < 16; ++i) c.device_uuid[i] = static_cast<uint8_t>(i + 1);
    c.pci_vendor_id = 0x10DE;
    return std::unique_ptr<ggml_test_device, DeviceDeleter>(ggml_test_device_create(&c));
}

// The kind can be overridden so that a failure test can offer a Vulkan candidate that claims to be
// a CPU.
ExecutionCandidate vulkan_candidate(BackendDeviceKind kind = BackendDeviceKind::Gpu) {
    ExecutionCandidate c;
    c.device = "Vulkan0";
    c.provider = BackendProvider::Vulkan;
    c.backend_kind = kind;
    c.stable_id = "Vulkan0";  // the simulated device's stable id: the attempt's graphs are pinned to it
    c.placement = CandidatePlacement::FullDevice;
    return c;
}

// Answers every preference with the same candidates, or the same refusal, counting the questions.
class ScriptedPlacement final : public registry::BackendPlacementResolver {
public:
    explicit ScriptedPlacement(registry::PlacementCandidates answer) : answer_(std::move(answer)) {}
    registry::PlacementCandidates resolve_backend_placement(PlacementPreference, std::string_view,
                                                            const registry::ExecutionInventory&) const override {
        ++calls;
        // Returns a copy, so the same answer can be given to later questions.
        return answer_;
    }
    // Mutable because the resolver is asked through a const method and the fixture shares it as a
    // pointer to const.
    mutable int calls = 0;

private:
    // Either a candidate list, possibly empty, or an ExecutionCandidateError.
    registry::PlacementCandidates answer_;
};

// The dispatch tables stay empty: these tests need the services for placement, the runtime pool
// and the lease ledger. The resolver is shared, so a test can keep its own pointer and read the
// count of calls.
registry::SharedExecutionServices services_placed_by(std::shared_ptr<const registry::BackendPlacementResolver> resolver) {
    return std::make_shared<const execution::NativeExecutionServices>(execution::ExecutionDispatchTables{}, std::move(resolver));
}

// The handle must be an accelerated one that is still open. The reference points into the handle,
// so it must not be used after the handle is gone.
RealtimeVadCheckout& checkout_of(RealtimeVadHandle& handle) {
    return *std::get<std::unique_ptr<RealtimeVadCheckout>>(handle.accelerated->active->runtime.state);
}

// Runs op on the thread of the actor that owns the runtime and hands its result back by value, so
// the test thread does not touch the runtime itself. op must return a value, such as a counter or
// a string, and not a pointer into the runtime.
template <class Op>
auto on_actor(RealtimeVadHandle& handle, Op op) {
    auto reply = actors::call_pinned_actor(checkout_of(handle).owner(), std::move(op));
    EXPECT_TRUE(reply.has_value());
    return *reply;
}

// The accelerated runtime was built on its candidate's lane and computes only there.
std::expected<StreamVadStepOutput, registry::StreamVadError> step_on_vulkan_lane(RealtimeVadHandle& handle,
                                                                                std::vector<int16_t> frame) {
    const execution::ExecutionLaneKey lane{{{"Vulkan0", std::nullopt, 4}, execution::ResolvedRoute{"Vulkan0", std::nullopt, 1, 4}}, 1, 2};
    // A named local, so that it lives until the step below has returned; a temporary would be gone
    // before the step ran.
    execution::PreviousRequestLaneKey on_lane(lane);
    return step_realtime_vad(checkout_of(handle), std::move(frame));
}

// GoogleTest builds a new fixture for each test, so every test starts with its own device, a call
// count of zero and its own services. Members are built in the order they are declared and
// destroyed in reverse, so that order must be kept: the services need placement_ when they are
// built.
class AcceleratedStreamVad : public ::testing::Test {
protected:
    std::unique_ptr<ggml_test_device, DeviceDeleter> device_ = simulated_vulkan();
    std::shared_ptr<const ScriptedPlacement> placement_ = std::make_shared<const ScriptedPlacement>(std::vector{vulkan_candidate()});
    // Declared after the device: its pool's actors stop before the device goes.
    registry::SharedExecutionServices services_ = services_placed_by(placement_);
};

TEST_F(AcceleratedStreamVad, AutoAndCpuOnlyOpenOnTheHostWithoutAskingForCandidates) {
    for (auto preference : {PlacementPreference::Auto, PlacementPreference::CpuOnly}) {
        auto handle = handle_stream_vad_request(services_, preference, {}, 320);
        ASSERT_TRUE(handle) << handle.error().to_string();
        EXPECT_EQ(handle->kind, RealtimeVadKind::Host);
        auto zero = handle_stream_vad_request(services_, preference, {}, 0);
        EXPECT_EQ(zero.error().to_string(),
                  "firered Stream-VAD realtime runtime failed: realtime VAD frame must contain at least one sample");
    }
    // Neither the host sessions nor their refused empty frames have put a question to the
    // resolver.
    EXPECT_EQ(placement_->calls, 0);
    auto zero = handle_stream_vad_request(services_, PlacementPreference::AcceleratedOnly, {}, 0);
    EXPECT_EQ(zero.error().to_string(),
              "firered Stream-VAD realtime runtime failed: realtime VAD frame must contain at least one sample");
    // Even when acceleration is demanded, an empty frame is refused before placement is asked, so
    // the count is still zero.
    EXPECT_EQ(placement_->calls, 0);
}

TEST_F(AcceleratedStreamVad, FrameSizesKeepTheirOwnRuntimesAndAReturnedRuntimeIsWarmedAgain) {
    // Owning the actor keeps its address from being reused, so comparing pointers later really
    // compares actors.
    std::shared_ptr<void> first_actor;
    {
        // Both handles are open at once, so two runtimes must exist. The frame size is part of the
        // key, which keeps a session of 160 samples from being given a runtime made for 480.
        auto a = handle_stream_vad_request(services_, PlacementPreference::AcceleratedOnly, {}, 160);
        auto b = handle_stream_vad_request(services_, PlacementPreference::AcceleratedOnly, {}, 480);
        ASSERT_TRUE(a) << a.error().to_string();
        ASSERT_TRUE(b) << b.error().to_string();
        EXPECT_EQ(a->kind, RealtimeVadKind::Accelerated);
        EXPECT_NE(checkout_of(*a).key(), checkout_of(*b).key());
        EXPECT_EQ(checkout_of(*a).key().content, "firered-stream-vad-embedded-v1:frame-samples=160");
        EXPECT_NE(checkout_of(*a).owner().actor_handle, checkout_of(*b).owner().actor_handle);
        first_actor = checkout_of(*a).owner().actor_handle;
        // Opening the session has already warmed the runtime up once, before any frame is served.
        EXPECT_EQ(on_actor(*a, [](RealtimeVadActorRuntime& r) { return r.warm_ups; }), 1u);
        EXPECT_EQ(checkout_of(*a).owner().actor_handle->name(), "vestral-firered-vad-realtime-owner");
        EXPECT_EQ(on_actor(*a, [](RealtimeVadActorRuntime&) {
                      // Linux limits a thread name to 16 bytes with its terminator, so the actor's
                      // longer name is cut to its first 15 characters, "vestral-firered".
                      char name[16] = {};
                      pthread_getname_np(pthread_self(), name, sizeof name);
                      return std::string(name);
                  }),
                  "vestral-firered");
    }
    // Both runtimes are idle by now. The request for 160 samples must get the one that served a,
    // and its second warm-up shows that reuse does not skip that step.
    auto again = handle_stream_vad_request(services_, PlacementPreference::AcceleratedOnly, {}, 160);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(checkout_of(*again).owner().actor_handle, first_actor);
    EXPECT_EQ(on_actor(*again, [](RealtimeVadActorRuntime& r) { return r.warm_ups; }), 2u);
}

// A release lets the idle runtimes go; the next session builds and warms up a new one.
TEST_F(AcceleratedStreamVad, ReleasedRuntimesGoAndTheNextSessionBuildsOneAgain) {
    // Held past the release on purpose: while this pointer lives, a new actor cannot get the same
    // address, so the inequality at the end proves that a new one was built.
    std::shared_ptr<void> first_actor;
    {
        auto a = handle_stream_vad_request(services_, PlacementPreference::AcceleratedOnly, {}, 160);
        ASSERT_TRUE(a) << a.error().to_string();
        first_actor = checkout_of(*a).owner().actor_handle;
    }
    // The handle went out of scope above, so its runtime is idle in the pool and can be released.
    const auto& pool = services_->vad_runtime_cell()->realtime_pool->handle.pool;
    EXPECT_EQ(pool->idle_owner_count(), 1u);
    release_realtime_vad_runtimes(*services_);
    EXPECT_EQ(pool->idle_owner_count(), 0u);
    auto again = handle_stream_vad_request(services_, PlacementPreference::AcceleratedOnly, {}, 160);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_NE(checkout_of(*again).owner().actor_handle, first_actor);
    // A count of 1, where a reused runtime would show 2, confirms that the runtime is new.
    EXPECT_EQ(on_actor(*again, [](RealtimeVadActorRuntime& r) { return r.warm_ups; }), 1u);
}

// A session keeps its runtime and steps it from whichever thread serves its next frame: the
// thread that opened it no longer counts as holding the runtime.
TEST_F(AcceleratedStreamVad, AnOpenedRuntimeIsNotHeldByTheThreadThatOpenedIt) {
    auto handle = handle_stream_vad_request(services_, PlacementPreference::AcceleratedOnly, {}, 160);
    ASSERT_TRUE(handle) << handle.error().to_string();
    const auto& pool = services_->vad_runtime_cell()->realtime_pool->handle.pool;
    // A reference into the handle's checkout, so the handle must stay open while the key is used.
    const StreamVadRuntimeKey& key = checkout_of(*handle).key();
    // The runtime still counts as an instance while the session has it; what has ended is the hold
    // of the opening thread.
    EXPECT_EQ(pool->instances(key), 1u);
    EXPECT_EQ(pool->held_by_this_thread(key), 0u);
}

TEST_F(AcceleratedStreamVad, HostAndAcceleratedHandlesScoreAlike) {
    auto host = handle_stream_vad_request(services_, PlacementPreference::Auto, {}, 320);
    auto accelerated = handle_stream_vad_request(services_, PlacementPreference::Exact, "Vulkan0", 320);
    ASSERT_TRUE(host && accelerated);
    HostRealtimeVadState& state = *host->host;
    // The host side is stepped directly on the handle's session state, so the test builds a CPU
    // graph from the same weights for it.
    auto graph = build_stream_vad_runtime(state.session.state.model->weights, ggml_runtime::GraphBackendKind::Cpu, ggml_runtime::NativeExecutionMode::CpuOnly);
    ASSERT_TRUE(graph);

    const auto step_on_lane = [&](std::vector<int16_t> frame) { return step_on_vulkan_lane(*accelerated, std::move(frame)); };
    // Noise with a silent gap, in 20 ms frames.
    std::vector<int16_t> audio = test::varying_noise(16000, 7);
    // 16000 samples of noise and 6400 zeros make 22400 samples, or 70 whole frames of 320. The gap
    // starts at sample 8000, which is frame 25, and covers 20 complete frames.
    audio.insert(audio.begin() + 8000, 6400, 0);
    int scored = 0;
    for (size_t at = 0; at + 320 <= audio.size(); at += 320) {
        std::vector<int16_t> frame(audio.begin() + static_cast<std::ptrdiff_t>(at), audio.begin() + static_cast<std::ptrdiff_t>(at + 320));
        auto on_host = stream_vad_streaming_step(state.session.state, *graph, frame);
        auto on_device = step_on_lane(frame);
        ASSERT_TRUE(on_host) << on_host.error().to_string();
        ASSERT_TRUE(on_device) << on_device.error().to_string();
        // Both sides must score at the same frames, or the probabilities compared next would not
        // belong together.
        ASSERT_EQ(on_host->scored, on_device->scored) << at;
        // The simulated device computes with the CPU kernels, which is why so small a tolerance
        // can hold.
        EXPECT_NEAR(on_host->probability, on_device->probability, 1e-5) << at;
        scored += on_host->scored ? 1 : 0;
    }
    // Guards against a run in which no frame was scored and the comparison proved nothing.
    EXPECT_GT(scored, 0);
}

TEST_F(AcceleratedStreamVad, OpeningFailuresCarryTheirTexts) {
    // Still a GPU by kind and placed on the full device, so the provider contradicts the rest of
    // the candidate. The second case below turns this round: the provider is Vulkan, but the kind
    // is CPU.
    ExecutionCandidate cpu_provider = vulkan_candidate();
    cpu_provider.provider = BackendProvider::Cpu;
    struct Case {
        registry::PlacementCandidates answer;
        const char* text;
    } cases[] = {
        {std::vector{cpu_provider},
         "firered Stream-VAD execution policy failed: execution candidate lane is incompatible with resolved backend/placement"},
        {std::vector{vulkan_candidate(BackendDeviceKind::Cpu)},
         "firered Stream-VAD execution policy failed: accelerated realtime VAD candidate resolved to CPU"},
        {std::vector<ExecutionCandidate>{},
         "firered Stream-VAD execution policy failed: auxiliary stage 'firered-stream-vad-realtime-v1' received an empty "
         "execution plan"},
        {std::unexpected(registry::ExecutionCandidateError{registry::ExecutionCandidateError::NoAcceleratedPlacement{}}),
         "firered Stream-VAD execution policy failed: model runtime supports no accelerated placement"},
    };
    // Each case gets services of its own, because the resolver's answer is fixed when it is built.
    // An empty list and a refusal are separate cases with separate texts.
    for (const auto& c : cases) {
        auto handle = handle_stream_vad_request(services_placed_by(std::make_shared<const ScriptedPlacement>(c.answer)),
                                                PlacementPreference::AcceleratedOnly, {}, 160);
        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error().to_string(), c.text);
    }
}

// The whole road on the services the registry builds: their placement planner finds the
// simulated accelerator, the activation checks a runtime out of the pool; an unknown pin is
// refused with what can be requested instead.
TEST_F(AcceleratedStreamVad, TheRegistrysServicesPlaceTheRuntimeOnTheAcceleratorTheyFind) {
    // A local of the test body, so these services are destroyed before the fixture's device, as
    // services_ is.
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();
    auto handle = handle_stream_vad_request(*services, PlacementPreference::AcceleratedOnly, {}, 320);
    ASSERT_TRUE(handle) << handle.error().to_string();
    EXPECT_EQ(handle->kind, RealtimeVadKind::Accelerated);
    // The real planner yields exactly the candidate that the other tests script, which ties their
    // scripted answer to real placement.
    EXPECT_EQ(handle->accelerated->candidates, std::vector<ExecutionCandidate>{vulkan_candidate()});
    EXPECT_EQ(checkout_of(*handle).key().content, "firered-stream-vad-embedded-v1:frame-samples=320");
    auto missing = handle_stream_vad_request(*services, PlacementPreference::Exact, "Vulkan9", 320);
    ASSERT_FALSE(missing);
    // The list of available devices is compared in full, so the test relies on the simulated
    // device being the one accelerator found.
    EXPECT_EQ(missing.error().to_string(),
              "firered Stream-VAD execution policy failed: requested execution device was not found: execution_target Vulkan9 was not found. "
              "Available devices: auto, cpu, accelerated, vulkan:vulkan0");
}

TEST_F(AcceleratedStreamVad, WarmUpIsLeasedInTheReceiptWhileItRunsAndLeavesTheSessionEmpty) {
    auto handle = handle_stream_vad_request(services_, PlacementPreference::AcceleratedOnly, {}, 160);
    ASSERT_TRUE(handle) << handle.error().to_string();
    const auto& ledger = services_->lease_ledger();
    // The journal is compared by hashed labels, so the expected texts are hashed through the same
    // ledger before they are compared.
    auto hash = [&](std::string_view name, std::string_view text) { return execution::hash_receipt_label(ledger, name, text); };
    std::vector<execution::LeaseKey> registered, released;
    for (const auto& event : ledger.ledger->journal()) {
        // An event may carry no identity, so that is checked before the component is read.
        const bool warm_up = event.identity && event.identity->component == hash("component", "firered-stream-vad.realtime.warmup");
        if (event.kind == execution::LeaseEventKind::Registered && warm_up) {
            EXPECT_EQ(event.identity->content, hash("content", "frame-samples=160"));
            EXPECT_EQ(event.identity->source, hash("source", "pre-output candidate validation"));
            // The warm-up lease is booked on the system memory lane, although the runtime itself
            // sits on the Vulkan device.
            EXPECT_TRUE(std::holds_alternative<execution::SystemMemoryLane>(event.identity->lane_device));
            registered.push_back(event.lease);
        }
        // Collects the releases of all leases, not just the warm-up's; the lease key picks out the
        // right one afterwards.
        if (event.kind == execution::LeaseEventKind::Released) released.push_back(event.lease);
    }
    // An assertion that ends the test, because registered[0] is read next.
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].owner, services_->services_number());
    EXPECT_NE(std::find(released.begin(), released.end(), registered[0]), released.end());
    // No samples and no cache entries may remain from the warm-up, or they would flow into the
    // session's first real frame.
    EXPECT_TRUE(on_actor(*handle, [](RealtimeVadActorRuntime& r) {
        return r.runtime.session.raw_buffer.empty() && r.runtime.session.caches.fsmn1_cache.empty();
    }));
}

// A step that loses the device poisons the runtime: its actor is retired, so the next session is
// warmed up on a fresh runtime instead of being handed the dead one. The test holds the lost actor
// only weakly: a handle of its own would keep the actor from being torn down when the session
// gives it back, and the next session would find the device memory still quarantined.
TEST_F(AcceleratedStreamVad, AStepThatLosesTheDeviceRetiresItsRuntime) {
    const std::vector<int16_t> frame = test::varying_noise(480, 3);
    std::weak_ptr<void> lost_actor;
    {
        auto handle = handle_stream_vad_request(services_, PlacementPreference::AcceleratedOnly, {}, 480);
        ASSERT_TRUE(handle) << handle.error().to_string();
        lost_actor = checkout_of(*handle).owner().actor_handle;
        // The fault is set after the session has opened, so the warm-up succeeds and the step is
        // the first computation to lose the device.
        ggml_test_faults faults{};
        faults.compute_status = GGML_STATUS_DEVICE_LOST;
        ggml_test_device_set_faults(device_.get(), &faults);
        auto step = step_on_vulkan_lane(*handle, frame);
        // Cleared before the assertions, since a failed ASSERT leaves the test at once, and the
        // new runtime opened below needs a working device.
        ggml_test_faults clear{};
        ggml_test_device_set_faults(device_.get(), &clear);
        ASSERT_FALSE(step);
        EXPECT_NE(step.error().to_string().find("device was lost"), std::string::npos) << step.error().to_string();
        EXPECT_TRUE(step.error().runtime_poisoned);
        // The actor is already dead while the session still holds it, before anything goes back to
        // the pool.
        EXPECT_FALSE(checkout_of(*handle).owner().is_alive());
    }
    // With the handle gone nothing owns the actor any more, so the pool has not kept it as an idle
    // runtime.
    EXPECT_TRUE(lost_actor.expired());
    auto again = handle_stream_vad_request(services_, PlacementPreference::AcceleratedOnly, {}, 480);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_TRUE(checkout_of(*again).owner().is_alive());
    // The same frame that failed before now computes and is scored, so the loss did not outlive
    // the retired runtime.
    auto step = step_on_vulkan_lane(*again, frame);
    ASSERT_TRUE(step) << step.error().to_string();
    EXPECT_TRUE(step->scored);
}

}  // namespace
}  // namespace vestral::vad
