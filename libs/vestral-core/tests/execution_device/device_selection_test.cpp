// Execution-target selection over synthetic device lists: coarse targets, the three Exact forms,
// GPU description ids and the texts that say what can be requested instead.
#include <gtest/gtest.h>

#include "ggml_runtime/device_selection.h"

namespace vestral::ggml_runtime {
namespace {

using K = DeviceTarget::Kind;

// The remaining fields are derived from the arguments. A provider other than Cpu counts as GPU
// class, the Accelerator provider included, and a device is exactly addressable only if a physical
// key is given.
DeviceDescription device(BackendProvider provider, std::string stable_id, std::string description, uint64_t ordinal, std::string physical_key = "") {
    DeviceDescription d;
    d.provider = provider;
    d.stable_id = std::move(stable_id);
    d.description = std::move(description);
    d.device_index = ordinal;
    d.gpu_class = provider != BackendProvider::Cpu;
    d.type = d.gpu_class ? GGML_BACKEND_DEVICE_TYPE_GPU : GGML_BACKEND_DEVICE_TYPE_CPU;
    d.exactly_addressable = !physical_key.empty();
    d.physical_key = std::move(physical_key);
    // This reason is repeated word for word in the refusal text expected below, so the two must
    // change together.
    d.not_addressable = provider == BackendProvider::Cpu ? "CPU is selected by the coarse cpu target, not by Exact device pin" : "";
    return d;
}

const DeviceDescription kCpu = device(BackendProvider::Cpu, "CPU", "Intel Xeon", 0);
const DeviceDescription kRtx = device(BackendProvider::Cuda, "CUDA0", "NVIDIA GeForce RTX 4090", 1, "0000:01:00.0");
// Without a physical key this device is of GPU class but not exactly addressable, which the
// refusal of an exact pin needs.
const DeviceDescription kAccel = device(BackendProvider::Accelerator, "ACCEL0", "NPU", 2);

// A slug is lower case with single hyphens between words. The id is the provider name, a colon and
// the slug, with a number added only when two devices would otherwise share it.
TEST(GpuDescriptionIds, SlugsAndIds) {
    EXPECT_EQ(gpu_description_slug("NVIDIA GeForce RTX 4090"), "nvidia-geforce-rtx-4090");
    // The non-ASCII bytes leave nothing behind, and together with the following space they give
    // one hyphen, not several.
    EXPECT_EQ(gpu_description_slug("Radeon\xE2\x84\xA2 RX 7900"), "radeon-rx-7900");
    // Nothing usable remains of this text, so the fixed word gpu stands in for an empty slug.
    EXPECT_EQ(gpu_description_slug("--(*)--"), "gpu");
    // A description of blanks gives no slug, so the id falls back to the stable id: Vulkan0
    // becomes vulkan:vulkan0.
    const auto blank = device(BackendProvider::Vulkan, "Vulkan0", "   ", 3);
    const auto twin = device(BackendProvider::Cuda, "CUDA1", "NVIDIA GeForce RTX 4090", 4);
    const auto ids = gpu_description_ids({kCpu, kRtx, blank});
    // Three devices give two ids, because the CPU gets none.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].id, "cuda:nvidia-geforce-rtx-4090");
    EXPECT_FALSE(ids[0].note);
    EXPECT_EQ(ids[1].id, "vulkan:vulkan0");
    const auto shared = gpu_description_ids({kRtx, twin});
    // The suffix is the device index, 1 and 4 here, and not the position in the list. Both twins
    // receive one, together with a note.
    EXPECT_EQ(shared[0].id, "cuda:nvidia-geforce-rtx-4090-1");
    EXPECT_EQ(shared[1].id, "cuda:nvidia-geforce-rtx-4090-4");
    EXPECT_TRUE(shared[1].note);
}

TEST(ExecutionDeviceSelection, Selects) {
    struct Case {
        const char* name;
        DeviceTarget target;
        std::vector<DeviceDescription> devices;
        std::string stable_id;
    };
    // Auto gives the CPU even for an empty list, so the selection can return a device that was not
    // reported. In the mixed lists the chosen device stands at either end, so taking the first
    // entry would not pass.
    const Case cases[] = {
        {"auto on a CPU-only machine", {K::Auto}, {kCpu}, "CPU"},
        {"auto with nothing reported", {K::Auto}, {}, "CPU"},
        {"auto prefers the accelerator", {K::Auto}, {kRtx, kCpu}, "CUDA0"},
        {"cpu", {K::Cpu}, {kRtx, kCpu}, "CPU"},
        {"exact physical key", {K::ExactPhysicalKey, "0000:01:00.0"}, {kCpu, kRtx}, "CUDA0"},
        {"exact description id", {K::ExactDescriptionId, "cuda:nvidia-geforce-rtx-4090"}, {kCpu, kRtx}, "CUDA0"},
        {"exact stable id with provider", {K::ExactStableId, "CUDA0", BackendProvider::Cuda}, {kCpu, kRtx}, "CUDA0"},
    };
    for (const Case& c : cases) {
        auto d = select_execution_target_device(c.target, c.devices);
        // On a refusal the assertion prints the error and stops, because the next line reads the
        // selected device.
        ASSERT_TRUE(d) << c.name << ": " << d.error().to_string();
        EXPECT_EQ(d->stable_id, c.stable_id) << c.name;
    }
}

// These two devices share a stable id but differ in physical key and description. The stable id
// alone is therefore ambiguous, while their description ids stay distinct and need no suffix.
TEST(ExecutionDeviceSelection, Refusals) {
    const auto twin = device(BackendProvider::Cuda, "CUDA0", "NVIDIA GeForce RTX 4090", 0, "0000:02:00.0");
    const auto second = device(BackendProvider::Cuda, "CUDA0", "NVIDIA GeForce RTX 3090", 1, "0000:03:00.0");
    struct Case {
        const char* name;
        DeviceTarget target;
        std::vector<DeviceDescription> devices;
        std::string text;
    };
    // The list of available devices depends on the machine: with just a CPU it is auto and cpu,
    // and with a GPU it adds accelerated and the description ids. Devices that are found but
    // cannot be pinned get a different text that gives the reason and no list.
    const Case cases[] = {
        {"no accelerator", {K::Accelerated}, {kCpu}, "no accelerated execution device is available"},
        {"unknown on a CPU-only machine", {K::ExactStableId, "Vulkan9"}, {kCpu},
         "requested execution device was not found: execution_target Vulkan9 was not found. Available devices: auto, cpu"},
        {"unknown with a GPU", {K::ExactDescriptionId, "cuda:rtx"}, {kCpu, kRtx},
         "requested execution device was not found: execution_target cuda:rtx was not found. Available devices: auto, cpu, accelerated, "
         "cuda:nvidia-geforce-rtx-4090"},
        {"ambiguous stable id", {K::ExactStableId, "CUDA0"}, {twin, second},
         "requested execution device was not found: execution_target CUDA0 matched 2 devices (ordinals 0,1); Exact requires a unique target. "
         "Available devices: auto, cpu, accelerated, cuda:nvidia-geforce-rtx-4090, cuda:nvidia-geforce-rtx-3090"},
        {"the CPU pinned exactly", {K::ExactStableId, "CPU"}, {kCpu},
         "requested execution device is not exactly addressable: provider=cpu stable_id=CPU reason=CPU is selected by the coarse cpu target, not by "
         "Exact device pin"},
        {"an accelerator provider pinned exactly", {K::ExactStableId, "ACCEL0", BackendProvider::Accelerator}, {kCpu, kAccel},
         "requested execution device is not exactly addressable: provider=accelerator does not support Exact selection (stable_id=ACCEL0)"},
    };
    for (const Case& c : cases) {
        auto d = select_execution_target_device(c.target, c.devices);
        ASSERT_FALSE(d) << c.name;
        // The complete text is compared, so any change in wording, order or punctuation fails
        // here.
        EXPECT_EQ(d.error().to_string(), c.text) << c.name;
    }
}

}  // namespace
}  // namespace vestral::ggml_runtime
