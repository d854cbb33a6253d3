#pragma once
// Whether a freshly built graph runner runs on the device the thread pinned exactly.
#include <cstdint>
#include <expected>
#include <string_view>

#include "ggml_runtime/backend_provider.h"
#include "ggml_runtime/graph_error.h"

namespace vestral::execution {

// "CpuOnly", "FullDevice", "Hybrid"; "None" for the empty placement (3).
const char* lane_placement_name(uint8_t placement);

// Without an exact device pin on the thread every runner matches. A full-device lane refuses CPU
// and scheduler-backed runners; an accelerated runner must be on the pinned provider and device.
std::expected<void, ggml_runtime::ExecutionDeviceError> check_exact_backend_match(ggml_runtime::GraphBackendKind runner_backend,
                                                                                  ggml_runtime::BackendProvider provider,
                                                                                  std::string_view device_name,
                                                                                  bool scheduler_backed);

}  // namespace vestral::execution
