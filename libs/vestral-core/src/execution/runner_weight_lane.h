#pragma once
// The lane a runtime's graph runner took and the pack-wide weight binding its weights resolved
// to: what a unified owner compares across its components, so one pack's weights sit on the device
// once and no rows cross lanes.
#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"

namespace vestral::ggml_runtime {

struct RunnerWeightLane {
    bool direct_gpu = false;              // the GPU kind with no backend scheduler
    const void* backend = nullptr;        // the backend the weights live on
    const void* loaded_context = nullptr; // the loaded-weight context kept, none when not retained
};

inline RunnerWeightLane runner_weight_lane(const GgmlGraphRunner* runner, const LoadedWeightSet* loaded) {
    if (runner == nullptr) return {};
    return {runner->backend_kind == GraphBackendKind::Gpu && runner->scheduler == nullptr,
            runner->backend ? static_cast<const void*>(runner->backend->get()) : nullptr,
            loaded ? static_cast<const void*>(loaded->context().context()) : nullptr};
}

inline bool same_weight_binding(const RunnerWeightLane& a, const RunnerWeightLane& b) {
    return a.backend == b.backend && a.loaded_context == b.loaded_context;
}

}  // namespace vestral::ggml_runtime
