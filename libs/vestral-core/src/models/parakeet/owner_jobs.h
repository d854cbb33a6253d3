#pragma once
// What both Parakeet executors share: the owner pool of the family's row, the pool key (pack
// content, services, device lane), the host quote and the build on the new owner's actor.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/ctc_family_executor.h"

namespace vestral::models::parakeet {

using ParakeetOwnerKey = pools::RuntimeOwnerKeyA;

template <class Runtime>
pools::OwnerPoolHandle<ParakeetOwnerKey, actors::PinnedActorOwner<Runtime>> parakeet_owner_pool(std::string_view owner_name) {
    return pools::new_owner_pool<ParakeetOwnerKey, actors::PinnedActorOwner<Runtime>>(*pools::owner_pool_row(owner_name),
                                                                                      pools::available_memory_budget());
}

// `quote(source, accelerated)` gives the host bytes a built runtime keeps; `build(source, accelerated)` makes
// the prepared runtime on the owner's actor.
template <class Runtime, class Quote, class Build>
registry::CtcFamilyJobs<ParakeetOwnerKey, Runtime> parakeet_owner_jobs(Quote quote, Build build) {
    registry::CtcFamilyJobs<ParakeetOwnerKey, Runtime> jobs;
    jobs.owner_key = [](const registry::RequestExecutionPlan& plan, const std::optional<execution::ExecutionLaneKey>& lane) {
        return pools::runtime_owner_key<pools::NoExtras>(plan.pack.source, lane.value_or(execution::ExecutionLaneKey{}));
    };
    jobs.quote_bytes = [quote = std::move(quote)](const registry::RequestExecutionPlan& plan) {
        return quote(plan.pack.source, plan.placement.placement_class != registry::PlacementClass::Cpu);
    };
    jobs.build = [build = std::move(build)](registry::PackHandle pack, registry::ExecutionPlacement placement) {
        return build(pack.source, placement.placement_class != registry::PlacementClass::Cpu);
    };
    return jobs;
}

}  // namespace vestral::models::parakeet
