/*
 * Checks how many slots a batch may be served with on a GPU, given its free memory, the bytes one
 * slot takes and a 1 GiB reserve. The tests hand cap_serve_batch_width_over made-up device lists
 * and compare both the width and the trace line it returns. The trace reads kept, capped or
 * skipped, and is empty where the cap does not apply. The last test calls
 * find_device_memory_sample directly to pin down which listed device supplies the numbers.
 */
#include "serve_batch/vram_cap.h"

#include <gtest/gtest.h>

#include <vector>

namespace vestral::serve_batch {
namespace {

using ggml_runtime::BackendProvider;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

const ServeBatchDeviceRecord kCuda{"CUDA0", BackendProvider::Cuda, BackendProvider::Cuda};

// The CPU entry comes first with 64 GiB free, so sampling the wrong device would change the
// widths. The cases below use kind 1 for a GPU, 2 for an integrated GPU and 3 for an accelerator.
std::vector<ListedDevice> devices_with(uint32_t kind, uint64_t free, uint64_t total = 24 * kGiB) {
    return {{"CPU", 0, 64 * kGiB, 64 * kGiB}, {"CUDA0", kind, free, total}};
}

TEST(ServeBatchVramCap, WidthFromTheFreeMemoryLessTheReserve) {
    struct Case {
        const char* name;
        size_t requested;
        BackendProvider provider;
        uint64_t per_slot, free;
        uint32_t kind;
        size_t width;
        const char* verdict;  // "" when nothing is traced
    };
    // Usable memory is the free memory less 1 GiB: in "fit 4", 3 GiB free leaves 2 GiB, which
    // holds four slots of 512 MiB. "fit 5 of 6" has room for five slots yet expects 4. Below the
    // reserve the subtraction must not wrap round, or all 8 slots would seem to fit.
    const Case cases[] = {
        {"two is never capped", 2, BackendProvider::Cuda, 512 * kMiB, 0, 1, 2, ""},
        {"cpu", 8, BackendProvider::Cpu, 512 * kMiB, 0, 1, 8, ""},
        {"no slot bytes", 8, BackendProvider::Cuda, 0, 0, 1, 8, ""},
        {"fit 4", 8, BackendProvider::Cuda, 512 * kMiB, 3 * kGiB, 1, 4, "capped"},
        {"fit 16", 8, BackendProvider::Cuda, 256 * kMiB, 5 * kGiB, 1, 8, "kept"},
        {"fit 5 of 6", 6, BackendProvider::Cuda, kGiB, 6 * kGiB, 1, 4, "capped"},
        {"below one slot", 8, BackendProvider::Cuda, kGiB, 3 * kGiB / 2, 1, 1, "capped"},
        {"below the reserve", 8, BackendProvider::Cuda, kMiB, kGiB / 2, 1, 1, "capped"},
        {"integrated gpu", 4, BackendProvider::Cuda, kGiB, 10 * kGiB, 2, 4, "kept"},
        {"saturated slot bytes", 8, BackendProvider::Cuda, UINT64_MAX, 100 * kGiB, 1, 1, "capped"},
        {"accelerator", 8, BackendProvider::Cuda, kMiB, 100 * kGiB, 3, 1, "skipped"},
    };
    for (const auto& c : cases) {
        const auto devices = devices_with(c.kind, c.free);
        const auto cap = cap_serve_batch_width_over(c.requested, c.provider, kCuda, c.per_slot, devices);
        EXPECT_EQ(cap.width, c.width) << c.name;
        if (*c.verdict == 0) {
            EXPECT_EQ(cap.trace, "") << c.name;
        } else {
            EXPECT_TRUE(cap.trace.starts_with(std::string("vestral serve batch: vram cap ") + c.verdict)) << c.name << ": " << cap.trace;
        }
    }
}

TEST(ServeBatchVramCap, TraceLineNamesTheDeviceAndItsMemoryInMiB) {
    const auto devices = devices_with(1, 3 * kGiB, 8 * kGiB);
    EXPECT_EQ(cap_serve_batch_width_over(8, BackendProvider::Cuda, kCuda, 512 * kMiB, devices).trace,
              "vestral serve batch: vram cap capped backend=cuda device=CUDA0 kind=Gpu requested=8 capped=4 slot_mib=512 free_mib=3072 "
              "total_mib=8192 reserve_mib=1024 usable_mib=2048");
}

TEST(ServeBatchVramCap, WithoutAMatchingGpuSampleOnlyOneSlotIsServed) {
    const std::string skipped = "vestral serve batch: vram cap skipped backend=cuda requested=8 slot_mib=512 reason=no-gpu-memory-sample";
    struct Case {
        const char* name;
        std::optional<ServeBatchDeviceRecord> record;
        std::vector<ListedDevice> devices;
    };
    // The first four cases have 100 GiB free, so their width of 1 comes from the failed match and
    // not from a lack of memory.
    const Case cases[] = {
        {"no device record", std::nullopt, devices_with(1, 100 * kGiB)},
        {"lane of another provider", ServeBatchDeviceRecord{"CUDA0", BackendProvider::Cuda, BackendProvider::Vulkan}, devices_with(1, 100 * kGiB)},
        {"device not listed", ServeBatchDeviceRecord{"CUDA1", BackendProvider::Cuda, BackendProvider::Cuda}, devices_with(1, 100 * kGiB)},
        {"name of another provider", ServeBatchDeviceRecord{"CUDA0", BackendProvider::Vulkan, BackendProvider::Cuda}, devices_with(1, 100 * kGiB)},
        {"no memory reported", kCuda, devices_with(1, 0, 0)},
    };
    for (const auto& c : cases) {
        const auto cap = cap_serve_batch_width_over(8, BackendProvider::Cuda, c.record, 512 * kMiB, c.devices);
        EXPECT_EQ(cap.width, 1u) << c.name;
        EXPECT_EQ(cap.trace, skipped) << c.name;
    }
}

TEST(ServeBatchVramCap, TheFirstDeviceOfTheRecordsNameAndProviderDecides) {
    // The first CUDA0 reports no memory, and the lookup ends there instead of falling through to
    // the second.
    const std::vector<ListedDevice> devices = {{"CUDA0", 1, 0, 0}, {"CUDA0", 1, 9 * kGiB, 10 * kGiB}};
    EXPECT_FALSE(find_device_memory_sample(kCuda, devices));
    // An unknown kind does not stop the lookup; it is printed with its number.
    const std::vector<ListedDevice> named = {{"Vulkan0", 1, kGiB, 2 * kGiB}, {"CUDA0", 7, 3 * kGiB, 4 * kGiB}};
    const auto sample = find_device_memory_sample(kCuda, named);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->free_bytes, 3 * kGiB);
    EXPECT_EQ(sample->provider, BackendProvider::Cuda);
    EXPECT_EQ(device_kind_name(sample->kind), "Unknown(7)");
}

}  // namespace
}  // namespace vestral::serve_batch
