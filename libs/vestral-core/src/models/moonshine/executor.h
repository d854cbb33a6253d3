#pragma once
// The Moonshine executor: a pool of owners, one pinned actor each, that hold a pack's encoder and
// decoder on one runner; a request checks one out, encodes its samples and decodes greedily there.
#include "models/moonshine/greedy_decode.h"
#include "registry/executor_interface.h"

namespace vestral::models::moonshine {

registry::BuiltinExecutorPair new_moonshine_executors();

// A decode as the registry's result: its text, segments, tokens and how it stopped.
registry::TranscriptionResult moonshine_transcript(MoonshineGreedyResult decoded, float duration);

}  // namespace vestral::models::moonshine
