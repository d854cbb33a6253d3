/*
 * The non-template halves of a pinned call: the checks made on the calling thread before a job is
 * built, then the blocking exchange once it is boxed. Both report failure as a value and success
 * as an empty optional.
 */
#include "actors/call_pinned_actor.h"

namespace vestral::actors {

std::optional<PinnedRuntimeActorError> refuse_pinned_call(const PinnedActorCore& actor,
                                                          const std::shared_ptr<execution::ActorRollbackHook>& rollback_hook) {
    using Error = PinnedRuntimeActorError;
    // Waiting here would deadlock: the job could only run on the thread that waits for it.
    if (std::this_thread::get_id() == actor.owner_thread_id()) return Error{Error::Kind::SelfCall};
    if (!actor.alive()) return Error{Error::Kind::WorkerTerminated};
    // Staged after both checks, so a refused call leaves no rollback behind.
    if (rollback_hook) execution::stage_actor_call_rollback(rollback_hook);
    return std::nullopt;
}

std::optional<PinnedRuntimeActorError> await_pinned_call(const PinnedActorCore& actor, ErasedJob job,
                                                         ChannelReceiver<ActorReply>& reply_receiver) {
    using Error = PinnedRuntimeActorError;
    if (actor.send(std::move(job))) return Error{Error::Kind::WorkerTerminated};
    std::optional<ActorReply> reply = reply_receiver.receive();
    // The channel closed without a value, as when the job was destroyed unrun.
    if (!reply) return Error{Error::Kind::WorkerTerminated};
    if (auto* panicked = std::get_if<Panicked>(&*reply)) return Error{Error::Kind::OperationPanicked, std::move(panicked->text)};
    return std::nullopt;
}

}  // namespace vestral::actors
