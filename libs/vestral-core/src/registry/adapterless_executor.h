#pragma once
// The base of a family executor that runs batch requests and live sessions and binds no adapter:
// both interfaces answer None for every route.
#include <expected>

#include "registry/executor_interface.h"

namespace vestral::registry {

class AdapterlessExecutor : public BuiltinExecutor, public BuiltinStreamingExecutor {
public:
    AdapterBindingStrategy adapter_binding_strategy() const override { return AdapterBindingStrategy::None; }
    std::expected<AdapterBindingStrategy, ExecutorBindingError> resolve_adapter_binding(const AdapterRoute&) const override {
        return AdapterBindingStrategy::None;
    }
};

}  // namespace vestral::registry
