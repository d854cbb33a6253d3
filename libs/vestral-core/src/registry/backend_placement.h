#pragma once
// Where an auxiliary runtime may run: a request's placement preference resolved over the
// process's backend devices into the ordered candidates its activation tries.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ggml_runtime/backend_choice.h"
#include "registry/execution_candidate.h"
#include "registry/execution_candidate_error.h"

namespace vestral::registry {

enum class PlacementPreference : uint8_t { Auto, CpuOnly, AcceleratedOnly, ConstrainedAcceleratedOnly, Exact };

// The debug form: the variant's name, `Exact` with its device in parentheses.
std::string placement_preference_text(PlacementPreference preference, std::string_view exact_device = {});

// The backend devices placement chooses among, with the provider of the active accelerator and
// the kind VESTRAL_GGML_BACKEND gives a request that pins no device (none: any).
struct ExecutionInventory {
    std::vector<ggml_runtime::EnumeratedDevice> devices;
    std::optional<ggml_runtime::BackendProvider> active;
    std::optional<ggml_runtime::GraphBackendKind> unpinned;
};

ExecutionInventory list_execution_inventory();

// The devices in the graph layer's order (the active accelerator's first) that a request pinning
// none chooses among: under `unpinned` the CPU and only the accelerators of that kind.
std::vector<ggml_runtime::DeviceDescription> unpinned_devices(const ExecutionInventory& inventory);

using PlacementCandidates = std::expected<std::vector<ExecutionCandidate>, ExecutionCandidateError>;

class BackendPlacementResolver {
public:
    virtual ~BackendPlacementResolver() = default;
    // `exact_device` is the stable id `Exact` asks for.
    virtual PlacementCandidates resolve_backend_placement(PlacementPreference preference, std::string_view exact_device,
                                                          const ExecutionInventory& inventory) const = 0;
};

// The placement planner over the graph layer's device order (the active accelerator's first): the
// accelerated preferences take every accelerator, each holding the whole graph, `Exact` the device
// pinned by its stable id, `CpuOnly` the CPU, and `Auto` the accelerators, then the CPU. All but
// `Exact` choose among the unpinned devices only, and an unpinned CPU kind places them all on the
// CPU. A refused device choice keeps its selection text; no entry at all names the preference.
std::shared_ptr<const BackendPlacementResolver> default_backend_placement_resolver();

}  // namespace vestral::registry
