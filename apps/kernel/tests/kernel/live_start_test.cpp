// The kernel's live start on real services whose family start a test scripts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arch/builtin_inventory.h"
#include "bound_model.h"
#include "kernel_state.h"
#include "live_engine.h"
#include "registry/native_execution_services.h"
#include "test_support.h"
#include "tiny_whisper_pack.h"

namespace vestral::kernel {
namespace {

constexpr std::string_view kWhisperAdapter = "ggml-family-whisper-runtime-v1";
constexpr std::string_view kFamilyRefusal = "the family refuses this start";

// Whisper's own executors, but a live start is refused as a family refuses one.
class RefusingStart final : public registry::BuiltinStreamingExecutor {
public:
    explicit RefusingStart(std::shared_ptr<registry::BuiltinStreamingExecutor> inner) : inner_(std::move(inner)) {}
    std::string_view streaming_executor_id() const override { return inner_->streaming_executor_id(); }
    registry::AdapterBindingStrategy adapter_binding_strategy() const override { return inner_->adapter_binding_strategy(); }
    std::expected<std::unique_ptr<registry::StreamingSession>, registry::ExecutorBindingError> start_session(
        const registry::StreamingSessionRequest& request) const override {
        return std::unexpected(registry::ExecutorBindingError{registry::ExecutorBindingError::ExecutorFailed{
            streaming_executor_id(), request.adapter_route.adapter_id, std::string(kFamilyRefusal)}});
    }
    void streaming_release_all() override { inner_->streaming_release_all(); }

private:
    std::shared_ptr<registry::BuiltinStreamingExecutor> inner_;
};

arch::ExecutorFactory g_whisper_executors = nullptr;

registry::BuiltinExecutorPair refusing_whisper() {
    registry::BuiltinExecutorPair pair = g_whisper_executors();
    pair.streaming = std::make_shared<RefusingStart>(std::move(pair.streaming));
    return pair;
}

// A start with a fault of the family's and one of the session's (limits it cannot run with) hears
// of the family's, as the family's start makes its checks before it opens the session.
TEST(LiveStart, TheFamilysRefusalComesBeforeTheSessions) {
    std::vector<arch::BuiltinArchitectureDescriptor> table(arch::builtin_inventory().begin(), arch::builtin_inventory().end());
    for (auto& row : table) {
        if (arch::adapter_route(row).adapter_id != kWhisperAdapter) continue;
        g_whisper_executors = row.executor_factory;
        row.executor_factory = refusing_whisper;
    }
    ASSERT_NE(g_whisper_executors, nullptr);
    vestral::testing::TempDir dir;
    auto written = write_tiny_whisper_pack(dir / "tiny.vstr");
    ASSERT_TRUE(written) << written.error();
    auto services = registry::build_native_execution_services(table);
    ASSERT_TRUE(services) << services.error().to_string();
    KernelState state;
    state.home = dir / "home";
    state.services = *services;
    state.model = std::make_shared<BoundModel>();
    state.model->bind(load_bound_pack(dir / "tiny.vstr", state.home, state.services));
    ASSERT_TRUE(state.model->current()->model) << state.model->current()->refusal.value_or("");

    LiveStartRequest request{.session_id = "s1", .model = "whisper-1"};
    request.limits = {.sample_rate = 16000, .channels = 1, .max_queued_audio_frames = 0, .max_queued_events = 64};
    auto started = bound_model_live_engine(state)->start(request);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find(kFamilyRefusal), std::string::npos) << started.error();
}

}  // namespace
}  // namespace vestral::kernel
