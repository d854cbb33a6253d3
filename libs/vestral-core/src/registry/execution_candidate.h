#pragma once
// One entry of an auxiliary runtime's ordered candidate list: the provider, device and placement
// a placement policy resolved it to.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ggml_runtime/backend_provider.h"

namespace vestral::registry {

enum class CandidatePlacement : uint8_t { CpuOnly, FullDevice, Hybrid };
enum class BackendDeviceKind : uint8_t { Cpu, Gpu, IntegratedGpu, Accelerator, Meta, Unknown };

std::string_view candidate_placement_name(CandidatePlacement placement);

struct ExecutionCandidate {
    std::string device;
    std::optional<std::string> lane;
    ggml_runtime::BackendProvider provider = ggml_runtime::BackendProvider::Cpu;
    BackendDeviceKind backend_kind = BackendDeviceKind::Cpu;
    uint32_t unknown_kind_code = 0;  // read only for `Unknown`
    std::string stable_id;
    CandidatePlacement placement = CandidatePlacement::CpuOnly;
    bool operator==(const ExecutionCandidate&) const = default;
};

// "Cpu", "Gpu", …, or "Unknown({code})".
std::string backend_device_kind_name(const ExecutionCandidate& candidate);

}  // namespace vestral::registry
