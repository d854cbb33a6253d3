#pragma once
// The FireRed AED unified owner: encoder and decoder of one pack on one actor, one direct GPU lane
// and one pack-wide loaded-weight binding, so a batch request on the device runs both halves
// without handing the encoder rows across lanes. Quoted, built and admitted like the split owners.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "models/firered_aed/executor/owners.h"
#include "models/firered_aed/runtime/runner_options.h"

namespace vestral::models::firered_aed {

struct FireRedAedUnifiedOwner {
    host_memory::AdmittedHostReservation admission;  // declared first: released after what it admitted
    std::unique_ptr<FireRedConformerEncoderRuntime> encoder;
    std::unique_ptr<FireRedAedDecoderRuntime> decoder;
    std::vector<std::string> tokens;
    std::uint64_t retained_host_bytes = 0;
};

// The encoder's and the decoder's quotes joined: retained is both retained sums, peak the
// encoder's retained and the decoder's peak.
std::expected<host_memory::HostStateQuote, std::string> quote_firered_aed_unified_runtime(std::string_view path, const FireRedConfig& config,
                                                                                         const FireRedAedKvPlan& plan, FireRedAedDecodeOptions options);

// Runs on the owner's actor thread with the options the lane's check read.
std::expected<FireRedAedUnifiedOwner, FireRedAedExecutorError> build_firered_aed_unified_owner(
    FireRedAedOwnerQuote quote, const FireRedAedDecoderBuild& build, const FireRedAedStageRunners& runners,
    const host_memory::HostAdmissionClock& clock = host_memory::HostAdmissionClock::system());

// The checkout's key with the runner options of the owner's stages.
using FireRedAedUnifiedKey = pools::RuntimeOwnerKey<pools::WithStageRunners<pools::TwoValuesTwoChoices, 2>>;

std::expected<FireRedAedOwnerCheckout<FireRedAedUnifiedKey, FireRedAedUnifiedOwner>, FireRedAedExecutorError> checkout_exclusive_owner_firered_aed_unified(
    const FireRedAedOwnerPool<FireRedAedUnifiedKey, FireRedAedUnifiedOwner>& pool, pools::RuntimeOwnerKeyE key, const registry::PackHandle& pack,
    std::shared_ptr<const FireRedAedPackModel> model, const FireRedAedDecoderBuild& build, const FireRedAedStageRunners& runners);

}  // namespace vestral::models::firered_aed
