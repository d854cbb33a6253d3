#pragma once
// The machine's display adapters for the start-up diagnostics and `desktop_gpu_adapters`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace vestral::desktop {

inline constexpr std::uint32_t kSoftwareAdapterFlag = 2;

struct GpuAdapter {
    std::optional<std::string> description;
    std::uint32_t vendor_id = 0;
    std::uint32_t flags = 0;
};

// One entry of the adapter list: {"name", "vendor"}.
struct GpuAdapterEntry {
    std::string name;
    std::optional<std::string> vendor;
    bool operator==(const GpuAdapterEntry&) const = default;

    static constexpr auto json_record = json::record("GpuAdapterEntry", json::lenient,
                                                     json::field("name", &GpuAdapterEntry::name),
                                                     json::field("vendor", &GpuAdapterEntry::vendor));
};

// The DRM cards under `drm_root` in name order: a card backed by a PCI device gives its vendor
// and its product name (else "PCI vvvv:dddd"); a card without one is a software adapter.
std::expected<std::vector<GpuAdapter>, std::string> enumerate_gpu_adapters(
    const std::filesystem::path& drm_root = "/sys/class/drm");

// Nothing for software adapters, the basic render driver and adapters without a description.
std::optional<GpuAdapterEntry> classify_gpu_vendor(const GpuAdapter& adapter);
std::vector<GpuAdapterEntry> describe_gpu_adapters(const std::vector<GpuAdapter>& adapters);

// "gpu_adapters: …" for the start-up log.
std::string gpu_adapters_line(const std::expected<std::vector<GpuAdapter>, std::string>& adapters);

// Body of `desktop_gpu_adapters`.
std::expected<std::vector<GpuAdapterEntry>, std::string> desktop_gpu_adapters();

}  // namespace vestral::desktop
