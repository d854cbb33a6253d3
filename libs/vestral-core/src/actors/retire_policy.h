#pragma once
// When a job ends the actor that ran it. A panic, and a step failure that poisoned the runtime,
// retire the actor under every policy.
#include <cstdint>

namespace vestral::actors {

enum class RetirePolicy : std::uint8_t {
    Keep,             // serve on after any completed step
    RetireOnFailure,  // a step that returns a failure retires the actor
    OneShot,          // the actor serves this one job
};

// The call sites that run on actors, each with its policy (the one table of them).
enum class ActorCallSite : std::uint8_t {
    WhisperWholeJob,
    WhisperDecoder,
    WhisperEncoderPrelude,
    CohereDecoder,
    RealtimeVadWarmUp,
    Qwen3AsrSplitOwner,    // the audio encoder or the decoder of the split layout
    Qwen3AsrUnifiedOwner,  // either half on the unified owner
};

constexpr RetirePolicy retire_policy_of(ActorCallSite site) {
    switch (site) {
        case ActorCallSite::WhisperWholeJob: return RetirePolicy::Keep;
        case ActorCallSite::WhisperDecoder: return RetirePolicy::Keep;
        case ActorCallSite::WhisperEncoderPrelude: return RetirePolicy::RetireOnFailure;
        case ActorCallSite::CohereDecoder: return RetirePolicy::Keep;
        case ActorCallSite::RealtimeVadWarmUp: return RetirePolicy::RetireOnFailure;
        case ActorCallSite::Qwen3AsrSplitOwner: return RetirePolicy::Keep;
        case ActorCallSite::Qwen3AsrUnifiedOwner: return RetirePolicy::RetireOnFailure;
    }
    return RetirePolicy::RetireOnFailure;
}

}  // namespace vestral::actors
