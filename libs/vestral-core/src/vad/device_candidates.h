#pragma once
// The execution candidates of an accelerated realtime VAD: the process's accelerator devices in
// the graph layer's order (the active accelerator's first), each holding the whole graph.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "registry/execution_candidate.h"
#include "vad/realtime_errors.h"
#include "vad/realtime_handle.h"

namespace vestral::vad {

// The debug form: the variant's name, `Exact` with its device in parentheses.
std::string placement_preference_text(PlacementPreference preference, std::string_view exact_device = {});

// `exact_device` is the stable id `Exact` asks for; the other accelerated preferences take every
// accelerator. No matching device fails with the preference named.
std::expected<std::vector<registry::ExecutionCandidate>, ExecutionCandidateError> resolve_realtime_vad_candidates(
    PlacementPreference preference, std::string_view exact_device = {});

}  // namespace vestral::vad
