#pragma once
// What both Parakeet executors share: the owner pool of the family's row, the pool key (pack
// content, services, device lane, then the variant's extras), the host quote and the build on the
// new owner's actor.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/ctc_family_executor.h"
#include "streaming/ctc_family_session.h"

namespace vestral::models::parakeet {

template <class Extras>
using ParakeetOwnerKey = pools::RuntimeOwnerKey<Extras>;

template <class Extras, class Runtime>
pools::OwnerPoolHandle<ParakeetOwnerKey<Extras>, actors::PinnedActorOwner<Runtime>> parakeet_owner_pool(std::string_view owner_name) {
    return pools::new_owner_pool<ParakeetOwnerKey<Extras>, actors::PinnedActorOwner<Runtime>>(*pools::owner_pool_row(owner_name),
                                                                                              pools::available_memory_budget());
}

inline bool accelerated_placement(const registry::ExecutionPlacement& placement) {
    return placement.placement_class != registry::PlacementClass::Cpu;
}

// `extras(accelerated)` gives the key's extras for the request's placement; `quote(source,
// accelerated, extras)` the host bytes a built runtime keeps; `build(source, accelerated, extras)`
// makes the prepared runtime on the owner's actor.
template <class Extras, class Runtime, class MakeExtras, class Quote, class Build>
registry::CtcFamilyJobs<ParakeetOwnerKey<Extras>, Runtime> parakeet_owner_jobs(MakeExtras extras, Quote quote, Build build) {
    using Key = ParakeetOwnerKey<Extras>;
    registry::CtcFamilyJobs<Key, Runtime> jobs;
    jobs.owner_key = [extras = std::move(extras)](const registry::RequestExecutionPlan& plan,
                                                  const std::optional<execution::ExecutionLaneKey>& lane) {
        return pools::runtime_owner_key<Extras>(plan.pack.source, lane.value_or(execution::ExecutionLaneKey{}),
                                                extras(accelerated_placement(plan.placement)));
    };
    jobs.quote_bytes = [quote = std::move(quote)](const Key& key, const registry::RequestExecutionPlan& plan) {
        return quote(plan.pack.source, accelerated_placement(plan.placement), key.extras);
    };
    jobs.build = [build = std::move(build)](const Key& key, registry::PackHandle pack, registry::ExecutionPlacement placement) {
        return build(pack.source, accelerated_placement(placement), key.extras);
    };
    jobs.start_session = streaming::ctc_family_session_start<Key, Runtime>();
    return jobs;
}

}  // namespace vestral::models::parakeet
