#pragma once
// The executor of a CTC family whose runtimes differ by pack and lane alone: owners keyed by both
// in the pool of the family's owner row, each built from the pack's source (on the device unless
// the request is placed on the CPU), live sessions on the family's streaming row. The family adds
// its quote and its jobs.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pools/owner_pool_table.h"
#include "streaming/ctc_family_session.h"

namespace vestral::streaming {

using PackLaneOwnerKey = pools::RuntimeOwnerKeyA;

template <class Runtime>
registry::CtcFamilyJobs<PackLaneOwnerKey, Runtime> pack_lane_ctc_jobs(
    std::expected<Runtime, std::string> (*build)(const ggml_runtime::RuntimeSource& source, bool accelerated)) {
    registry::CtcFamilyJobs<PackLaneOwnerKey, Runtime> jobs;
    jobs.owner_key = registry::pack_lane_owner_key;
    jobs.build = [build](const PackLaneOwnerKey&, registry::PackHandle pack, registry::ExecutionPlacement placement, std::shared_ptr<void>) {
        return build(pack.source, placement.placement_class != registry::PlacementClass::Cpu);
    };
    jobs.start_session = ctc_family_session_start<PackLaneOwnerKey, Runtime>();
    return jobs;
}

template <class Runtime>
registry::BuiltinExecutorPair make_pack_lane_ctc_executor(const registry::CtcFamilyTraits& traits, std::string_view owner_name,
                                                          registry::CtcFamilyJobs<PackLaneOwnerKey, Runtime> jobs) {
    auto pool = pools::new_named_owner_pool<PackLaneOwnerKey, actors::PinnedActorOwner<Runtime>>(owner_name);
    return registry::make_ctc_family_executor(traits, std::move(pool), std::move(jobs));
}

}  // namespace vestral::streaming
