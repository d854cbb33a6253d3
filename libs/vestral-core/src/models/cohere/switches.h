#pragma once
// The family's environment switches: each takes effect when the variable is present, whatever its
// value (an empty value counts); only the token-budget override carries a number.
#include "common/env.h"

namespace vestral::models::cohere {

inline constexpr const char* kCohereDebugTimings = "VESTRAL_COHERE_DEBUG_TIMINGS";
inline constexpr const char* kCohereDisableBnFold = "VESTRAL_COHERE_DISABLE_BN_FOLD";
inline constexpr const char* kCohereDebugBnFold = "VESTRAL_COHERE_DEBUG_BN_FOLD";
inline constexpr const char* kCohereDebugConvDims = "VESTRAL_COHERE_DEBUG_CONV_DIMS";
inline constexpr const char* kCohereDebugTokens = "VESTRAL_COHERE_DEBUG_TOKENS";
inline constexpr const char* kCohereDebugEncoder = "VESTRAL_COHERE_DEBUG_ENCODER";
inline constexpr const char* kCohereDisableIncrementalSelfKv = "VESTRAL_COHERE_DISABLE_INCREMENTAL_SELF_KV";
inline constexpr const char* kCohereMaxGeneratedTokensOverride = "VESTRAL_COHERE_MAX_GENERATED_TOKENS_OVERRIDE";

inline bool cohere_switch_present(const char* name) { return env_var(name).has_value(); }

}  // namespace vestral::models::cohere
