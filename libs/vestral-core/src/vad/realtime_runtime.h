#pragma once
// Actor-owned realtime Stream-VAD runtimes: each lives on a pinned actor of its own, is checked
// out of the services' auxiliary pool per frame size, and is warmed up after every checkout.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "actors/pinned_runtime_actor.h"
#include "execution/content_id.h"
#include "execution/native_execution_scope.h"
#include "host_memory/host_state_admission.h"
#include "memory_admission/execution_lane_key.h"
#include "memory_admission/memory_lease_ledger.h"
#include "pools/owner_pool_table.h"
#include "registry/execution_candidate.h"
#include "registry/model_errors.h"
#include "vad/host_session.h"
#include "vad/streaming.h"

namespace vestral::vad {

inline constexpr std::string_view kRealtimeVadRuntimeId = "firered-stream-vad-realtime-v1";
inline constexpr std::string_view kRealtimeVadOwnerName = "vestral-firered-vad-realtime-owner";

// What a realtime runtime's actor owns. The admissions are declared first: they are released
// after the runtime they cover.
struct RealtimeVadActorRuntime {
    host_memory::AdmittedHostReservation admission;
    host_memory::AdmittedHostReservation session_admission;
    FireRedRealtimeVadRuntime runtime;
    std::optional<execution::MemoryLease> lease;
    uint64_t retained_host_bytes = 0;
    uint64_t warm_ups = 0;  // checkouts that warmed this runtime up
};

using RealtimeVadOwner = actors::PinnedActorOwner<RealtimeVadActorRuntime>;

struct StreamVadRuntimeKey {
    std::string content;  // "firered-stream-vad-embedded-v1:frame-samples={n}"
    execution::ExecutionLaneKey device;
    std::string_view runtime_id = kRealtimeVadRuntimeId;
    std::string_view graph_id = "firered-stream-vad.realtime-ggml.v1";
    std::string_view stage_name = "vestral_core::diarize::vad::firered_stream::realtime_runtime::FireRedRealtimeVadRuntime";
    bool operator==(const StreamVadRuntimeKey&) const = default;
};
void feed_key(execution::KeyStream& stream, const StreamVadRuntimeKey& key);
inline std::string_view key_content_id(const StreamVadRuntimeKey& key) { return key.content; }

struct RealtimeVadPool {
    pools::OwnerPoolHandle<StreamVadRuntimeKey, RealtimeVadOwner> handle;
};
using RealtimeVadCheckout = pools::ExclusiveOwnerCheckout<StreamVadRuntimeKey, RealtimeVadOwner>;

// The current scope's pool, made on first use in its services' cell; none outside a scope.
std::shared_ptr<RealtimeVadPool> shared_realtime_vad_pool();
// Lets the idle runtimes of the services' pool go, with the device memory they hold; the next
// session builds one again.
void release_realtime_vad_runtimes(const execution::NativeExecutionServices& services);

// What the actor-side build reads of the candidate.
struct RealtimeVadBuildContext {
    std::string stable_id;
    uint64_t frame_samples = 0;
    registry::BackendDeviceKind backend_kind = registry::BackendDeviceKind::Gpu;
    ggml_runtime::BackendProvider provider = ggml_runtime::BackendProvider::Unknown;
    registry::CandidatePlacement placement = registry::CandidatePlacement::FullDevice;
};

registry::StreamVadError realtime_vad_actor_error(const execution::PinnedRuntimeActorError& error);

// Reuses an idle runtime of the key, or quotes and builds one on a new actor.
std::expected<RealtimeVadCheckout, registry::StreamVadError> checkout_exclusive_owner_stream_vad(
    RealtimeVadPool& pool, StreamVadRuntimeKey key, RealtimeVadBuildContext context);

// A runtime opened for one candidate: a host session, or a checked-out, warmed-up actor runtime
// that goes back to its pool when this is dropped.
struct RealtimeVadOpenResult {
    std::variant<std::unique_ptr<HostRealtimeVadState>, std::unique_ptr<RealtimeVadCheckout>> state;
};

std::expected<RealtimeVadOpenResult, registry::StreamVadError> open_realtime_vad_runtime(
    const execution::NativeExecutionServices& services, uint64_t frame_samples, const registry::ExecutionCandidate& candidate);

std::expected<void, registry::StreamVadError> reset_realtime_vad_state(HostRealtimeVadState& state);
std::expected<void, registry::StreamVadError> reset_realtime_vad_state(RealtimeVadOpenResult& open);

// One chunk of PCM16 through a checked-out runtime, on its actor.
std::expected<StreamVadStepOutput, registry::StreamVadError> step_realtime_vad(RealtimeVadCheckout& checkout,
                                                                               std::vector<int16_t> samples);

}  // namespace vestral::vad
