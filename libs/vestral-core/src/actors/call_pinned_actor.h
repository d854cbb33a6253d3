#pragma once
// Synchronous calls on a pinned actor and the one generic job body that runs them.
#include <concepts>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "actors/pinned_runtime_actor.h"
#include "actors/retire_policy.h"

namespace vestral::actors {

// A call's reply: done (its result stands in the caller's slot) or panicked.
struct Done {};
struct Panicked {
    std::string text;
};
using ActorReply = std::variant<Done, Panicked>;

// What one call boxes; destroyed unrun it closes the reply channel without a value.
template <class Operation, class Result>
struct PinnedActorJobRecord {
    std::optional<execution::NativeExecutionScope> scope;
    ReplySender<ActorReply> reply;
    std::optional<Result>* result;  // the caller's, who waits for the reply
    Operation operation;
    AliveFlag alive;
    RetainedBytes retained;
    ggml_runtime::JobCancelToken cancel_token;
    std::optional<std::uint64_t> cpu_threads;
};

template <class T>
bool step_failed(const T&) {
    return false;
}
template <class T, class E>
bool step_failed(const std::expected<T, E>& result) {
    return !result.has_value();
}

// A family error reports through `poisons_runtime(error)` that the runtime it came from can never
// serve again (a poisoned session, scheduler or backend, a lost device).
template <class E>
concept ReportsRuntimePoisoning = requires(const E& e) {
    { poisons_runtime(e) } -> std::convertible_to<bool>;
};

template <class T>
bool step_poisoned_runtime(const T&) {
    return false;
}
template <class T, class E>
bool step_poisoned_runtime(const std::expected<T, E>& result) {
    if constexpr (ReportsRuntimePoisoning<E>)
        return !result.has_value() && poisons_runtime(result.error());
    else
        return false;
}

// Runs one job on the actor thread: the caller's scope and token only for the step, any panic
// contained, the alive flag cleared before a retiring reply leaves. True: serve on.
template <class Runtime, class Operation, class Result>
bool run_pinned_actor_job(PinnedActorJobRecord<Operation, Result> job, Runtime& runtime, RetirePolicy policy) {
    std::optional<Result>& result = *job.result;
    std::exception_ptr panic;
    try {
        EnteredJobContext context({std::move(job.scope), std::move(job.cancel_token), job.cpu_threads});
        Operation operation = std::move(job.operation);
        result.emplace(std::move(operation)(runtime));
    } catch (...) {
        panic = std::current_exception();
    }
    if constexpr (MeasuresKeptBytes<Runtime>) job.retained->store(runtime.kept_bytes());
    if (panic) {
        job.alive->store(false);
        (void)send_reply(std::move(job.reply), [&] { return ActorReply(Panicked{panic_payload_message(panic)}); });
        return false;
    }
    bool retire = policy == RetirePolicy::OneShot || (policy == RetirePolicy::RetireOnFailure && step_failed(*result)) ||
                  step_poisoned_runtime(*result);
    if (retire) job.alive->store(false);
    if (send_reply(std::move(job.reply), [] { return ActorReply(Done{}); }) == ReplySent::NoMemory) {
        job.alive->store(false);  // retired before the unanswered channel closes: its caller reads it as ended
        return false;
    }
    return !retire;
}

template <class Runtime, class Operation>
using StepResult = std::invoke_result_t<Operation&&, Runtime&>;

// Refused at once from the actor's own thread and on a retired actor; else the owner's rollback is staged.
std::optional<PinnedRuntimeActorError> refuse_pinned_call(const PinnedActorCore& actor,
                                                          const std::shared_ptr<execution::ActorRollbackHook>& rollback_hook);
// Queues the job and waits for its reply; none when it is done.
std::optional<PinnedRuntimeActorError> await_pinned_call(const PinnedActorCore& actor, ErasedJob job,
                                                         ChannelReceiver<ActorReply>& reply);

// Queues the operation on the actor and waits for its reply, without a deadline. Refused at once
// from the actor's own thread and on a retired actor.
template <class Runtime, class Operation>
std::expected<StepResult<Runtime, Operation>, PinnedRuntimeActorError> call_pinned_actor(
    const PinnedActorOwner<Runtime>& owner, Operation operation, RetirePolicy policy = RetirePolicy::Keep) {
    using Result = StepResult<Runtime, Operation>;
    const auto& actor = *owner.actor_handle;
    if (auto refused = refuse_pinned_call(actor, owner.rollback_hook)) return std::unexpected(std::move(*refused));
    ActorJobContext context = capture_actor_job_context();
    auto [reply_sender, reply_receiver] = make_reply_channel<ActorReply>();
    std::optional<Result> result;
    using Record = PinnedActorJobRecord<Operation, Result>;
    ErasedJob job{[record = Record{std::move(context.scope), std::move(reply_sender), &result, std::move(operation),
                                   actor.alive_flag(), actor.retained_bytes_cell(), std::move(context.cancel_token),
                                   context.cpu_threads},
                   policy](void* runtime) mutable {
        return run_pinned_actor_job<Runtime, Operation, Result>(std::move(record), *static_cast<Runtime*>(runtime), policy);
    }};
    if (auto failure = await_pinned_call(actor, std::move(job), reply_receiver)) return std::unexpected(std::move(*failure));
    return std::move(*result);
}

}  // namespace vestral::actors
