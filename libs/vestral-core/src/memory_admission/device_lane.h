#pragma once
// Which accelerated provider, if any, a graph builder on this thread runs on.
#include <cstdint>

#include "ggml_runtime/thread_graph_state.h"

namespace vestral::execution {

// The coarse lanes are the accelerated providers' codes.
inline constexpr uint8_t kCudaProvider = static_cast<uint8_t>(ggml_runtime::BackendProvider::Cuda);
inline constexpr uint8_t kHipProvider = static_cast<uint8_t>(ggml_runtime::BackendProvider::Hip);
inline constexpr uint8_t kVulkanProvider = static_cast<uint8_t>(ggml_runtime::BackendProvider::Vulkan);
inline constexpr uint8_t kNoProvider = 7;

// kCudaProvider, kHipProvider or kVulkanProvider from an exact pin with a usable device, else
// from the thread's resolved device lane; kNoProvider when there is no accelerated lane.
uint8_t coarse_device_lane(const ggml_runtime::LaneDevice* preference);

// Whether a SenseVoice stage built with these options may take its fused attention path: always
// on the CPU; on a GPU only for a full-device thread without a scheduler on cuda or vulkan.
bool sensevoice_runner_lane(const ggml_runtime::GraphRunnerOptions& options);

}  // namespace vestral::execution
