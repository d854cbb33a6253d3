#pragma once
// The Cohere unified GPU owner: the encoder and the decoder of one pack on one actor, both on a
// direct GPU lane and bound to one pack-wide loaded-weight binding, admitted as host state once.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "execution/runner_weight_lane.h"
#include "host_memory/host_state_admission.h"
#include "models/cohere/owner_runtime.h"
#include "pools/checkout_pinned_actor.h"
#include "pools/runtime_owner_key.h"
#include "registry/pack_handle.h"

namespace vestral::models::cohere {

struct CohereUnifiedOwner {
    host_memory::AdmittedHostReservation admission;  // declared first: released after what it admitted
    CohereDecoderOwner decoder;
    CohereEncoderOwner encoder;  // torn down first
    std::uint64_t retained_host_bytes = 0;
};

// Host bytes of the runtimes' handle lists, fixed per entry.
std::expected<std::uint64_t, std::string> quote_cohere_decoder_handles(const CohereHyperparameters& h);
std::expected<std::uint64_t, std::string> cohere_unified_retained_handle_bytes(const CohereEncoderRuntime& encoder, const CohereDecoderRuntime& decoder);
std::expected<std::uint64_t, std::string> cohere_unified_peak_handle_bytes(const CohereEncoderRuntime& encoder, const CohereDecoderRuntime& decoder);

// Before the build: the encoder's and the decoder's handles, named by the resident spans.
std::expected<host_memory::HostStateQuote, std::string> quote_cohere_unified_owner(std::string_view content_id, const CohereHyperparameters& h,
                                                                                  const CohereDecoderPlan& plan);

// The lane a runtime's runner took (shown as "(Gpu, false)": class, scheduled) and its weight binding.
struct CohereRuntimeLane {
    ggml_runtime::GraphBackendKind kind = ggml_runtime::GraphBackendKind::Cpu;
    bool scheduled = false;
    ggml_runtime::RunnerWeightLane binding;
};

// Lanes first (both on the device, neither scheduled), then the one weight binding.
std::expected<void, CohereExecutorError> check_cohere_unified_runtime(const CohereRuntimeLane& encoder, const CohereRuntimeLane& decoder);

struct CohereUnifiedQuote {
    host_memory::HostStateQuote host_state;
    std::uint64_t retained_bytes = 0;  // what the pool frees room for among idle owners
    registry::PackHandle pack;
    std::shared_ptr<const CoherePreparedRuntime> prepared;
    CohereDecoderPlan plan;
    CohereStageRunners runners;  // the options the lane's check read
};

// Runs on the owner's actor thread.
std::expected<CohereUnifiedOwner, CohereExecutorError> build_cohere_unified_owner(
    CohereUnifiedQuote quote, const host_memory::HostAdmissionClock& clock = host_memory::HostAdmissionClock::system());

// The checkout's key with the runner options of the owner's stages.
using CohereUnifiedKey = pools::RuntimeOwnerKey<pools::WithStageRunners<pools::TwoValuesTwoChoices, 2>>;
using CohereUnifiedActor = actors::PinnedActorOwner<CohereUnifiedOwner>;
using CohereUnifiedPool = pools::OwnerPoolHandle<CohereUnifiedKey, CohereUnifiedActor>;
using CohereUnifiedCheckout = pools::ExclusiveOwnerCheckout<CohereUnifiedKey, CohereUnifiedActor>;

std::expected<CohereUnifiedCheckout, CohereExecutorError> checkout_cohere_unified_runtime(const CohereUnifiedPool& pool, pools::RuntimeOwnerKeyD key,
                                                                                         const registry::PackHandle& pack,
                                                                                         std::shared_ptr<const CoherePreparedRuntime> prepared,
                                                                                         const CohereDecoderPlan& plan, const CohereStageRunners& runners);

}  // namespace vestral::models::cohere
