#pragma once
// Failures of checking out, starting and calling a pinned runtime actor; the same for every family.
#include <cstdint>
#include <string>

namespace vestral::execution {

struct PinnedRuntimeActorError {
    enum class Kind : std::uint8_t {
        CacheLockPoisoned,
        CheckoutPool,
        CheckoutSelfWait,  // the checkout could only have waited for owners its own thread holds
        WorkerSpawn,
        BuildPanicked,
        OperationPanicked,
        SelfCall,
        WorkerTerminated,
    };
    Kind kind;
    std::string text{};  // the rendered payload of the kinds that carry one

    std::string to_string() const;
    bool operator==(const PinnedRuntimeActorError&) const = default;
};

}  // namespace vestral::execution
