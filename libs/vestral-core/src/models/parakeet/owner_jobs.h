#pragma once
// What both Parakeet executors share: the owner pool of the family's row, the pool key (pack
// content, services, device lane, then the variant's extras), the host quote and the build on the
// new owner's actor.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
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
    return pools::new_named_owner_pool<ParakeetOwnerKey<Extras>, actors::PinnedActorOwner<Runtime>>(owner_name);
}

inline bool accelerated_placement(const registry::ExecutionPlacement& placement) {
    return placement.placement_class != registry::PlacementClass::Cpu;
}

// `extras(accelerated)` gives the key's extras for the request's placement; `quote(source,
// accelerated, extras)` opens and quotes the pack (its record carries the host bytes a built
// runtime keeps); `build(quoted, source, accelerated, extras)` makes the prepared runtime on the
// owner's actor from what the quote opened.
template <class Extras, class Runtime, class MakeExtras, class Quote, class Build>
registry::CtcFamilyJobs<ParakeetOwnerKey<Extras>, Runtime> parakeet_owner_jobs(MakeExtras extras, Quote quote, Build build) {
    using Key = ParakeetOwnerKey<Extras>;
    using Quoted = typename std::invoke_result_t<Quote&, const ggml_runtime::RuntimeSource&, bool, Extras>::value_type;
    registry::CtcFamilyJobs<Key, Runtime> jobs;
    jobs.owner_key = [extras = std::move(extras)](const registry::RequestExecutionPlan& plan) {
        return pools::runtime_owner_key<Extras>(plan.pack.source, plan.lane, extras(accelerated_placement(plan.placement)));
    };
    jobs.quote = [quote = std::move(quote)](const Key& key,
                                            const registry::RequestExecutionPlan& plan) -> std::expected<registry::CtcFamilyQuote, std::string> {
        auto quoted = quote(plan.pack.source, accelerated_placement(plan.placement), key.extras);
        if (!quoted) return std::unexpected(std::move(quoted.error()));
        const std::uint64_t retained = quoted->quote.host.retained_bytes;
        return registry::CtcFamilyQuote{retained, std::make_shared<Quoted>(std::move(*quoted))};
    };
    jobs.build = [build = std::move(build)](const Key& key, registry::PackHandle pack, registry::ExecutionPlacement placement,
                                            std::shared_ptr<void> opened) {
        return build(*std::static_pointer_cast<const Quoted>(opened), pack.source, accelerated_placement(placement), key.extras);
    };
    jobs.start_session = streaming::ctc_family_session_start<Key, Runtime>();
    return jobs;
}

// A request's decode and a live session's partial both run `run(runtime, input)`, which gives the
// text and, when the input asks for them, the words as std::expected<.., std::string>; a partial
// asks for none.
template <class Key, class Runtime, class Run>
void set_parakeet_decode_jobs(registry::CtcFamilyJobs<Key, Runtime>& jobs, Run run) {
    jobs.decode = [run](Runtime& runtime, registry::CtcJobInput input) -> std::expected<registry::CtcJobOutput, registry::CtcJobError> {
        auto result = run(runtime, input);
        if (!result) return std::unexpected(registry::CtcJobError{std::move(result.error())});
        return registry::CtcJobOutput{std::move(result->text), std::move(result->words), std::nullopt};
    };
    jobs.partial = [run](Runtime& runtime, registry::CtcJobInput input) -> std::expected<registry::CtcPartialResult, registry::CtcJobError> {
        input.word_timestamps = false;
        auto result = run(runtime, input);
        if (!result) return std::unexpected(registry::CtcJobError{std::move(result.error())});
        return registry::CtcPartialResult{std::move(result->text)};
    };
}

}  // namespace vestral::models::parakeet
