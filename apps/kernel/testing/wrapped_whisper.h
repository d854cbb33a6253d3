#pragma once
// The built-in executors with Whisper's wrapped by a test's own: the wrapper forwards what it does
// not override to the executor it wraps, and the services are the kernel's own but for it.
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "arch/builtin_inventory.h"
#include "registry/executor_interface.h"
#include "registry/native_execution_services.h"

namespace vestral::kernel::testing {

// A point a wrapper stops at: it counts `reached` down, then waits until the test lets it go.
struct Hold {
    std::latch reached{1};
    std::latch resume{1};
};

// Whether the hold is reached within ten seconds.
inline bool reached(Hold& hold) {
    for (int i = 0; i < 1000 && !hold.reached.try_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return hold.reached.try_wait();
}

class ForwardingExecutor : public registry::BuiltinExecutor {
public:
    explicit ForwardingExecutor(std::shared_ptr<registry::BuiltinExecutor> inner) : inner_(std::move(inner)) {}
    std::string_view executor_id() const override { return inner_->executor_id(); }
    registry::AdapterBindingStrategy adapter_binding_strategy() const override { return inner_->adapter_binding_strategy(); }
    std::expected<registry::AdapterBindingStrategy, registry::ExecutorBindingError> resolve_adapter_binding(
        const registry::AdapterRoute& route) const override {
        return inner_->resolve_adapter_binding(route);
    }
    bool supports_phrase_bias() const override { return inner_->supports_phrase_bias(); }
    std::expected<std::optional<registry::DecoderStatePlanner>, registry::ExecutorBindingError> decoder_state_planner(
        const registry::AdapterRoute& route) const override {
        return inner_->decoder_state_planner(route);
    }
    std::expected<registry::SharedDecoderStatePlan, registry::ExecutorBindingError> plan_decoder_state(
        const registry::AdapterRoute& route, const registry::DecoderStatePlanRequest& request) const override {
        return inner_->plan_decoder_state(route, request);
    }
    std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> execute(
        const registry::RequestExecutionPlan& request) const override {
        return inner_->execute(request);
    }
    void release_pack(std::string_view key) override { inner_->release_pack(key); }
    void release_all() override { inner_->release_all(); }
    bool supports_forced_alignment() const override { return inner_->supports_forced_alignment(); }

protected:
    std::shared_ptr<registry::BuiltinExecutor> inner_;
};

// The built-in inventory with Whisper's factory replaced by `wrapped`; `built_in` is set to the
// factory it replaced, for `wrapped` to call. Built once per process.
template <arch::ExecutorFactory& built_in, registry::BuiltinExecutorPair (*wrapped)()>
std::expected<registry::SharedExecutionServices, registry::ExecutionDispatchBuildError> services_with_wrapped_whisper() {
    static const std::vector<arch::BuiltinArchitectureDescriptor> inventory = [] {
        std::vector<arch::BuiltinArchitectureDescriptor> all(arch::builtin_inventory().begin(), arch::builtin_inventory().end());
        for (auto& descriptor : all) {
            if (descriptor.model_architecture != "whisper-encoder-decoder") continue;
            built_in = descriptor.executor_factory;
            descriptor.executor_factory = wrapped;
        }
        return all;
    }();
    return registry::build_native_execution_services(inventory);
}

}  // namespace vestral::kernel::testing
