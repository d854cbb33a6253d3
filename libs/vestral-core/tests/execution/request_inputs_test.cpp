/*
 * Checks that current_request_inputs gathers what guards have installed on the calling thread: CPU
 * threads, cancel token, graph backend, lane and trace. The tests run on new threads so that
 * nothing left on the test runner's thread can show up in the results. Installed values must be
 * visible while the guards live and gone once their block ends.
 */
#include <gtest/gtest.h>

#include <thread>

#include "execution/native_execution_scope.h"
#include "execution/request_inputs.h"
#include "ggml_runtime/runner_options.h"

namespace vestral::execution {
namespace {

ExecutionLaneKey vulkan_lane() {
    ExecutionLaneKey key;
    key.device.route = {"vulkan:0", std::nullopt, 2};
    // The route and the resolved route carry different ids on purpose, so the test can tell which
    // one the device pin was built from.
    key.device.resolved_route = ResolvedRoute{"GPU-77", std::nullopt, 1, static_cast<uint8_t>(ggml_runtime::BackendProvider::Vulkan)};
    key.placement = static_cast<uint8_t>(LanePlacement::FullDevice);
    return key;
}

TEST(RequestInputs, AThreadOutsideARequestHasNone) {
    // The join makes the thread finish before the test returns, so its expectations count towards
    // this test.
    std::thread([] {
        const RequestInputs inputs = current_request_inputs();
        EXPECT_FALSE(inputs.cpu_threads.has_value());
        EXPECT_FALSE(inputs.cancel_token);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(inputs.graph_backend));
        EXPECT_FALSE(inputs.device_lane.has_value());
        EXPECT_EQ(inputs.lane_placement, kNoLanePlacement);
        EXPECT_FALSE(inputs.trace.has_value());
    }).join();
}

// Each input comes from the request's own slot and goes when the request's scope ends.
TEST(RequestInputs, ReadsWhatTheRequestInstalledAndNothingAfterIt) {
    std::thread([] {
        const ggml_runtime::JobCancelToken token = ggml_runtime::new_job_cancel_token();
        const ReceiptScopeHandles trace = new_receipt_scope_handles({});
        {
            // The guards act through their lifetime: they must be named objects, and they are
            // undone in reverse order at the closing brace.
            ggml_runtime::JobCancelTokenGuard cancel(token);
            ggml_runtime::JobCpuThreadsGuard threads(1);
            PreviousRequestLaneKey lane(vulkan_lane());
            InstalledReceiptScope receipt(trace);
            const RequestInputs inputs = current_request_inputs();
            EXPECT_EQ(inputs.cpu_threads, 1u);
            EXPECT_EQ(inputs.cancel_token, token);
            const auto* pin = std::get_if<ggml_runtime::ExactDevicePin>(&inputs.graph_backend);
            ASSERT_NE(pin, nullptr);
            // The pin takes its id from the resolved route, GPU-77, and not from the requested
            // vulkan:0.
            EXPECT_EQ(pin->stable_id, "GPU-77");
            EXPECT_EQ(pin->provider, ggml_runtime::BackendProvider::Vulkan);
            EXPECT_EQ(inputs.device_lane, vulkan_lane());
            EXPECT_EQ(inputs.lane_placement, static_cast<uint8_t>(LanePlacement::FullDevice));
            ASSERT_TRUE(inputs.trace.has_value());
            EXPECT_EQ(inputs.trace->receipt, trace.receipt);
        }
        // Read on the same thread after the guards are gone, so an empty result means that they
        // cleaned up.
        const RequestInputs after = current_request_inputs();
        EXPECT_FALSE(after.cpu_threads.has_value());
        EXPECT_FALSE(after.cancel_token);
        EXPECT_FALSE(after.device_lane.has_value());
        EXPECT_FALSE(after.trace.has_value());
    }).join();
}

}  // namespace
}  // namespace vestral::execution
