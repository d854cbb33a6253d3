#include <gtest/gtest.h>

#include <thread>

#include "execution/native_execution_scope.h"
#include "execution/observation_sink.h"
#include "execution/request_execution_receipt.h"

namespace vestral::execution {
namespace {

using ggml_runtime::BackendDeviceDescription;
using ggml_runtime::BackendProvider;

const BackendDeviceDescription kVulkan{"Vulkan0", "Test GPU", "gpu", std::string("0000:03:00.0"), 0x1002};

TEST(ReceiptRunnerSection, TheFirstRunnerFixesTheDeviceAndDisagreeingRunnersChangeNothing) {
    BackendDeviceDescription other_id = kVulkan;
    other_id.pci_vendor_id = 0x10de;
    BackendDeviceDescription other_text = kVulkan;
    other_text.description = "Other GPU";
    struct Second {
        const char* name;
        uint64_t key;
        BackendProvider provider;
        const char* device;
        BackendDeviceDescription description;
        bool scheduler;
        bool counted;
    };
    const Second cases[] = {
        {"same device, new runner", 2, BackendProvider::Vulkan, "Vulkan0", kVulkan, false, true},
        {"another provider", 2, BackendProvider::Cuda, "Vulkan0", kVulkan, false, false},
        {"another device name", 2, BackendProvider::Vulkan, "Vulkan1", kVulkan, false, false},
        {"scheduler-backed", 2, BackendProvider::Vulkan, "Vulkan0", kVulkan, true, false},
        {"new runner, other vendor id", 2, BackendProvider::Vulkan, "Vulkan0", other_id, false, false},
        {"new runner, other description text", 2, BackendProvider::Vulkan, "Vulkan0", other_text, false, false},
        {"known runner is not compared on its description", 1, BackendProvider::Vulkan, "Vulkan0", other_text, false, true},
    };
    for (const Second& c : cases) {
        SCOPED_TRACE(c.name);
        RequestExecutionReceipt receipt;
        receipt.open_runner_section();
        receipt.record_runner(1, BackendProvider::Vulkan, "Vulkan0", kVulkan, false);
        receipt.record_runner(c.key, c.provider, c.device, c.description, c.scheduler);
        auto section = receipt.runner_section();
        ASSERT_TRUE(section);
        EXPECT_EQ(section->provider, static_cast<uint8_t>(BackendProvider::Vulkan));
        EXPECT_EQ(section->device_name, "Vulkan0");
        EXPECT_EQ(section->description, kVulkan);
        EXPECT_EQ(section->scheduler_backed, 0);
        EXPECT_EQ(section->backend_keys, (c.counted ? std::set<uint64_t>{1, c.key} : std::set<uint64_t>{1}));
    }
}

TEST(ReceiptRunnerSection, NothingIsRecordedBeforeASectionIsOpen) {
    RequestExecutionReceipt receipt;
    receipt.record_runner(1, BackendProvider::Cpu, "CPU", {}, false);
    EXPECT_FALSE(receipt.runner_section());
    receipt.open_runner_section();
    auto section = receipt.runner_section();
    ASSERT_TRUE(section);
    EXPECT_EQ(section->provider, ReceiptRunnerSection::kUnfixedProvider);
    EXPECT_EQ(section->scheduler_backed, ReceiptRunnerSection::kUnfixedScheduler);
    EXPECT_TRUE(section->backend_keys.empty());
}

TEST(ReceiptRunnerSection, RecordingAnObservationReachesTheInstalledReceiptWithoutASink) {
    std::thread t([] {
        auto receipt = std::make_shared<RequestExecutionReceipt>();
        receipt->open_runner_section();
        NativeExecutionScope scope;
        scope.receipt_recorder = RequestReceiptRecorder{receipt, {}};
        auto entered = enter_native_execution_scope(std::move(scope));
        ASSERT_FALSE(current_observation_sink());
        record_execution_observation(9, 0, "CPU", BackendProvider::Cpu, "CPU", {"CPU", "host", "cpu", std::nullopt, std::nullopt},
                                     true);
        auto section = receipt->runner_section();
        ASSERT_TRUE(section);
        EXPECT_EQ(section->provider, static_cast<uint8_t>(BackendProvider::Cpu));
        EXPECT_EQ(section->device_name, "CPU");
        EXPECT_EQ(section->scheduler_backed, 1);
        EXPECT_EQ(section->backend_keys, std::set<uint64_t>{9});
    });
    t.join();
}

}  // namespace
}  // namespace vestral::execution
