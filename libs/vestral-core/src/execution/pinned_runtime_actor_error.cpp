/*
 * Renders each kind of actor failure as one line of text, adding the stored payload for the kinds
 * that carry one.
 */
#include "execution/pinned_runtime_actor_error.h"

namespace vestral::execution {

std::string PinnedRuntimeActorError::to_string() const {
    switch (kind) {
        case Kind::CacheLockPoisoned: return "pinned runtime actor cache lock poisoned";
        // Both checkout failures read the same, so telling a self-wait apart takes the kind, not
        // the message.
        case Kind::CheckoutPool:
        case Kind::CheckoutSelfWait: return "pinned runtime actor checkout pool failed: " + text;
        case Kind::WorkerSpawn: return "pinned runtime actor worker spawn failed: " + text;
        case Kind::BuildPanicked: return "pinned runtime actor build panicked: " + text;
        case Kind::OperationPanicked: return "pinned runtime actor operation panicked: " + text;
        case Kind::SelfCall: return "pinned runtime actor cannot synchronously call itself from its owner thread";
        case Kind::WorkerTerminated: return "pinned runtime actor worker terminated";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

}  // namespace vestral::execution
