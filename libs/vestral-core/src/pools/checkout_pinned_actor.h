#pragma once
// Checking a pinned runtime actor out of its role's pool. The calling thread's resource identity
// for the actor (when its lease ledger records) travels with the build step to a new actor, which
// registers its memory lease under it; an idle actor that is reused instead is told the reusing
// thread's allocation-lane slot once.
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "actors/call_pinned_actor.h"
#include "actors/pinned_actor_identity.h"
#include "actors/pinned_runtime_actor.h"
#include "execution/native_execution_scope.h"
#include "pools/owner_pool_table.h"

namespace vestral::pools {

// `quote_step()` gives std::expected<Quote, Error>; `build_runtime(Quote)` runs on the new actor's
// thread and gives std::expected<Runtime, Error>; `wrap(PinnedRuntimeActorError)` makes the
// family's Error of a pool or actor failure.
template <class Key, class Runtime, class QuoteStep, class BuildRuntime, class WrapActorError>
auto checkout_pinned_actor(const OwnerPoolHandle<Key, actors::PinnedActorOwner<Runtime>>& handle, Key key,
                           std::optional<execution::ResourceIdentity> supplied_identity, QuoteStep quote_step,
                           BuildRuntime build_runtime, WrapActorError wrap) {
    using Owner = actors::PinnedActorOwner<Runtime>;
    using ActorError = execution::PinnedRuntimeActorError;
    using Error = std::invoke_result_t<WrapActorError&, ActorError>;

    std::optional<execution::ResourceIdentity> identity = std::move(supplied_identity);
    if (!identity)
        identity = actors::pinned_actor_receipt_identity(handle.owner_name, [&](execution::KeyStream& s) { feed_key(s, key); });
    std::optional<actors::LeaseRegistration> registration;
    if (identity) registration = actors::LeaseRegistration{std::move(*identity), execution::current_job_token_slot()};

    bool built = false;
    auto build_step = [&built, &wrap, name = handle.owner_name, registration = std::move(registration),
                       build_runtime = std::move(build_runtime)](auto quote) mutable -> std::expected<Owner, Error> {
        built = true;
        auto spawned = actors::spawn_pinned_actor<Runtime, Error>(
            std::string(name), std::move(registration),
            [build = std::move(build_runtime), quote = std::move(quote)]() mutable { return build(std::move(quote)); });
        if (spawned) return std::move(*spawned);
        if (spawned.error().index() == 1) return std::unexpected(wrap(std::get<1>(std::move(spawned.error()))));
        return std::unexpected(std::get<0>(std::move(spawned.error())));
    };
    auto map_failure = [&wrap](PoolCheckoutFailure failure) {
        const auto kind = failure.self_wait ? ActorError::Kind::CheckoutSelfWait : ActorError::Kind::CheckoutPool;
        return wrap(ActorError{kind, std::move(failure.text)});
    };
    auto checkout = checkout_exclusive_owner(handle.pool, std::move(key), std::move(quote_step), std::move(build_step),
                                             std::move(map_failure));
    if (checkout && !built) actors::send_settle_lease(checkout->owner(), execution::current_job_token_slot());
    return checkout;
}

// Runs one job on the checked-out owner's actor and waits for it. The job gives std::expected<T, E>,
// which passes on as it is; a failure of the actor itself becomes `actor_failure(error)` (the
// family's actor-failure form with its stage label). The caller ends the checkout by dropping it,
// also after a failure.
template <class Key, class Runtime, class Operation, class ActorFailure>
auto run_on_checkout(ExclusiveOwnerCheckout<Key, actors::PinnedActorOwner<Runtime>>& checkout, Operation operation,
                     ActorFailure&& actor_failure, actors::RetirePolicy policy = actors::RetirePolicy::Keep)
    -> actors::StepResult<Runtime, Operation> {
    auto reply = actors::call_pinned_actor(checkout.owner(), std::move(operation), policy);
    if (!reply) return std::unexpected(actor_failure(std::move(reply.error())));
    return std::move(*reply);
}

}  // namespace vestral::pools
