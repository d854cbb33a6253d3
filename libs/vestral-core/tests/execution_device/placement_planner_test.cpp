// Placement planning over synthetic device lists: which devices each request keeps, in order, and
// the refusal when the runtime's support mask or the machine leaves none.
#include <gtest/gtest.h>

#include "registry/placement_planner.h"

namespace vestral::registry {
namespace {

using ggml_runtime::BackendProvider;
using ggml_runtime::DeviceDescription;
using ggml_runtime::DeviceTarget;
using K = PlacementRequest::Kind;

// Builds one synthetic device. The GPU flag and the backend type both derive from the provider, so
// a row cannot contradict itself: anything but Cpu becomes a GPU. The exact-address fields are
// left at their defaults, which is why these devices print without an "@" part in the expected
// plans.
DeviceDescription device(BackendProvider provider, std::string stable_id, uint64_t ordinal, uint8_t device_class) {
    DeviceDescription d;
    d.provider = provider;
    d.stable_id = std::move(stable_id);
    d.description = d.stable_id + " card";
    d.device_index = ordinal;
    d.gpu_class = provider != BackendProvider::Cpu;
    d.type = d.gpu_class ? GGML_BACKEND_DEVICE_TYPE_GPU : GGML_BACKEND_DEVICE_TYPE_CPU;
    d.device_class = device_class;
    d.not_addressable = "no physical key";
    return d;
}

// In preference order: an NVIDIA CUDA card, an Apple Metal device, an AMD Vulkan card, the CPU.
const std::vector<DeviceDescription> kMachine = {
    device(BackendProvider::Cuda, "CUDA0", 1, 1), device(BackendProvider::Metal, "Metal0", 2, 0),
    device(BackendProvider::Vulkan, "Vulkan0", 3, 2), device(BackendProvider::Cpu, "CPU-host", 0, ggml_runtime::kUnknownDeviceClass)};
// Takes the last entry of kMachine, so the CPU has to stay last in that list. Both are in one
// translation unit, and kMachine must be defined first to be filled by the time it is read here.
const std::vector<DeviceDescription> kCpuOnly = {kMachine.back()};
// A Vulkan card found by its PCI address, and the CPU.
const std::vector<DeviceDescription> kAddressable = [] {
    // Same builder as the other lists, then the two address fields are set by hand. The physical
    // key is what the plan shows after the "@".
    DeviceDescription d = device(BackendProvider::Vulkan, "Vulkan0", 1, 2);
    d.exactly_addressable = true;
    d.physical_key = "0000:01:00.0";
    return std::vector<DeviceDescription>{d, kMachine.back()};
}();
// Both support bits set, so in rows using this mask the runtime rules out neither the CPU nor the
// accelerators.
constexpr uint32_t kBoth = kCpuPlacementSupport | kAcceleratedPlacementSupport;

// Folds a plan or its refusal into one string, so a single table column can hold either result.
// Entries are joined by one space in plan order, for example "Vulkan0@0000:01:00.0/FullDevice
// CPU-host/CpuOnly".
std::string plan_text(const PlacementEntries& planned) {
    if (!planned) return fmt_execution_candidate_error(planned.error());
    std::string out;
    for (const auto& e : *planned) {
        // The separator is skipped while the output is still empty, so there is no leading space.
        // The lane is optional and prints only when present.
        out += (out.empty() ? "" : " ") + e.stable_id + (e.lane ? "@" + *e.lane : "") + "/" + std::string(candidate_placement_name(e.placement));
    }
    return out;
}

// Each row changes the request, policy, mask or devices and expects an exact plan. Kept entries
// stay in the order of the device list. An empty list under Auto still yields a CPU entry, named
// "CPU" because there is no device to take "CPU-host" from.
TEST(PlacementPlanner, RequestsKeepTheDevicesTheyAllowOrSayWhyNone) {
    struct Case {
        const char* name;
        PlacementRequest request;
        // In the Auto rows, 1 drops only the Metal device and 2 drops every accelerator. The
        // AllAccelerated row passes 2 and still expects all three accelerators, so the policy must
        // not narrow an explicit request.
        uint8_t metal_policy;
        // Limits what the runtime can run, independently of the devices. With policy 2 and only
        // the accelerated bit, Auto loses the accelerators to the policy and the CPU to the mask,
        // so it is refused.
        uint32_t mask;
        std::vector<DeviceDescription> devices;
        std::string plan;  // entries "stable id/placement", or the refusal text
    };
    const Case cases[] = {
        {"auto keeps every accelerator then the CPU", {K::Auto}, 0, kBoth, kMachine, "CUDA0/FullDevice Metal0/FullDevice Vulkan0/FullDevice CPU-host/CpuOnly"},
        {"auto without Metal", {K::Auto}, 1, kBoth, kMachine, "CUDA0/FullDevice Vulkan0/FullDevice CPU-host/CpuOnly"},
        {"auto keeping no accelerator", {K::Auto}, 2, kBoth, kMachine, "CPU-host/CpuOnly"},
        {"auto with nothing left", {K::Auto}, 2, kAcceleratedPlacementSupport, kMachine, "no supported execution candidate exists for intent Auto"},
        {"auto on no devices at all", {K::Auto}, 0, kBoth, {}, "CPU/CpuOnly"},
        {"an addressable device keeps its physical key", {K::Auto}, 0, kBoth, kAddressable,
         "Vulkan0@0000:01:00.0/FullDevice CPU-host/CpuOnly"},
        {"cpu", {K::Cpu}, 0, kBoth, kMachine, "CPU-host/CpuOnly"},
        {"cpu unsupported", {K::Cpu}, 0, kAcceleratedPlacementSupport, kMachine,
         "execution placement 'CpuOnly' is not supported by this model runtime"},
        {"all accelerated", {K::AllAccelerated}, 2, kAcceleratedPlacementSupport, kMachine, "CUDA0/FullDevice Metal0/FullDevice Vulkan0/FullDevice"},
        {"all accelerated on a CPU-only machine", {K::AllAccelerated}, 0, kBoth, kCpuOnly, "no accelerated execution device is available"},
        {"all accelerated, CPU-only runtime", {K::AllAccelerated}, 0, kCpuPlacementSupport, kMachine, "model runtime supports no accelerated placement"},
        {"filtered by provider", {K::Filtered, BackendProvider::Vulkan}, 0, kBoth, kMachine, "Vulkan0/FullDevice"},
        {"filtered by vendor", {K::Filtered, HardwareVendor::Nvidia}, 0, kBoth, kMachine, "CUDA0/FullDevice"},
        {"filtered vendor absent", {K::Filtered, HardwareVendor::Intel}, 0, kBoth, kMachine,
         "no accelerated execution device matches hardware vendor Intel"},
        {"filtered, CPU-only runtime", {K::Filtered, BackendProvider::Cuda}, 0, kCpuPlacementSupport, kMachine,
         "model runtime supports no accelerated placement for provider cuda"},
        {"exact", {K::Exact, {}, {DeviceTarget::Kind::ExactStableId, "Vulkan0"}}, 0, kBoth, kMachine, "Vulkan0/FullDevice"},
        {"exact, CPU-only runtime", {K::Exact, {}, {DeviceTarget::Kind::ExactStableId, "CUDA0"}}, 0, kCpuPlacementSupport, kMachine,
         "model runtime supports no accelerated placement for provider cuda"},
        {"exact unknown", {K::Exact, {}, {DeviceTarget::Kind::ExactStableId, "CUDA7"}}, 0, kBoth, kCpuOnly,
         "requested execution device was not found: execution_target CUDA7 was not found. Available devices: auto, cpu"},
    };
    // A mismatch does not stop the loop, and the row name in the message tells which case failed.
    for (const Case& c : cases) EXPECT_EQ(plan_text(plan_execution_placement(c.request, c.metal_policy, c.mask, c.devices)), c.plan) << c.name;
}

// The class byte has to equal the HardwareVendor value, since the vendor filter works on devices
// that carry only that byte. In the table above, the Nvidia filter picks CUDA0, whose class is 1.
TEST(PlacementPlanner, VendorClassesComeFromThePciVendor) {
    EXPECT_EQ(ggml_runtime::device_class_of_pci_vendor(0x10de), static_cast<uint8_t>(HardwareVendor::Nvidia));
    EXPECT_EQ(ggml_runtime::device_class_of_pci_vendor(0x1002), static_cast<uint8_t>(HardwareVendor::Amd));
    EXPECT_EQ(ggml_runtime::device_class_of_pci_vendor(0x8086), static_cast<uint8_t>(HardwareVendor::Intel));
    EXPECT_EQ(ggml_runtime::device_class_of_pci_vendor(0x1234), ggml_runtime::kUnknownDeviceClass);
    // An unknown vendor is never matched by a vendor filter.
    const std::vector<DeviceDescription> unknown = {device(BackendProvider::Vulkan, "Vulkan0", 1, ggml_runtime::kUnknownDeviceClass)};
    // The policy and mask let everything through and the list is not empty, so the vendor filter
    // is the only thing left to refuse the device. A vendor sharing its value with the unknown
    // class would show up here as a plan.
    for (auto vendor : {HardwareVendor::Apple, HardwareVendor::Nvidia, HardwareVendor::Amd, HardwareVendor::Intel}) {
        EXPECT_FALSE(plan_execution_placement({K::Filtered, vendor}, 0, kBoth, unknown));
    }
}

}  // namespace
}  // namespace vestral::registry
