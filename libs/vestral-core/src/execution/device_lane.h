#pragma once
// Which accelerated provider, if any, a graph builder on this thread runs on.
#include <cstdint>

#include "ggml_runtime/thread_graph_state.h"

namespace vestral::execution {

inline constexpr uint8_t kNoProvider = 7;

// Cuda (2), hip (3) or vulkan (4) from an exact pin with a usable device, else from the thread's
// resolved device lane; 7 when there is no accelerated lane.
uint8_t coarse_device_lane(const ggml_runtime::LaneDevice* preference);

}  // namespace vestral::execution
