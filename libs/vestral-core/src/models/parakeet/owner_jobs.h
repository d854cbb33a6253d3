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

// `build(source, accelerated)` makes the prepared runtime on the owner's actor.
template <class Runtime, class Build>
registry::CtcFamilyJobs<ParakeetOwnerKey, Runtime> parakeet_owner_jobs(const char* family, Build build) {
    registry::CtcFamilyJobs<ParakeetOwnerKey, Runtime> jobs;
    jobs.owner_key = [](const registry::RequestExecutionPlan& plan, const std::optional<execution::ExecutionLaneKey>& lane) {
        return pools::runtime_owner_key<pools::NoExtras>(plan.pack.source, lane.value_or(execution::ExecutionLaneKey{}));
    };
    // The weights pass through the host once as f32 while the runtime is built.
    jobs.quote_bytes = [family](const registry::RequestExecutionPlan& plan) -> std::expected<std::uint64_t, std::string> {
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(std::uint64_t{plan.pack.source.bytes().size()}, std::uint64_t{2}, &bytes)) {
            return std::unexpected(std::string(family) + " retained system-memory byte sum overflowed");
        }
        return bytes;
    };
    jobs.build = [build = std::move(build)](registry::PackHandle pack, registry::ExecutionPlacement placement) {
        return build(pack.source, placement.placement_class != registry::PlacementClass::Cpu);
    };
    return jobs;
}

}  // namespace vestral::models::parakeet
