#pragma once
// Copies of the shipped inventory to alter, and an executor whose answers a test chooses.
#include <stdexcept>
#include <string>
#include <vector>

#include "arch/builtin_inventory.h"
#include "registry/executor_interface.h"

namespace vestral::registry::fixtures {

using Table = std::vector<arch::BuiltinArchitectureDescriptor>;

inline Table inventory_copy() { return {arch::builtin_inventory().begin(), arch::builtin_inventory().end()}; }

inline arch::BuiltinArchitectureDescriptor& row(Table& table, std::string_view architecture) {
    for (auto& d : table) {
        if (d.model_architecture == architecture) return d;
    }
    throw std::out_of_range(std::string(architecture));
}

class ScriptedExecutor final : public BuiltinExecutor, public BuiltinStreamingExecutor {
public:
    ScriptedExecutor(std::string id, std::vector<DecoderStateComponent> components)
        : id_(std::move(id)), components_(std::move(components)) {}

    std::string_view executor_id() const override { return id_; }
    AdapterBindingStrategy adapter_binding_strategy() const override { return AdapterBindingStrategy::None; }
    std::expected<AdapterBindingStrategy, ExecutorBindingError> resolve_adapter_binding(const AdapterRoute&) const override {
        return AdapterBindingStrategy::None;
    }
    bool supports_phrase_bias() const override { return true; }
    std::expected<std::optional<DecoderStatePlanner>, ExecutorBindingError> decoder_state_planner(
        const AdapterRoute&) const override {
        if (components_.empty()) return std::nullopt;
        return DecoderStatePlanner{nullptr, components_};
    }
    std::expected<SharedDecoderStatePlan, ExecutorBindingError> plan_decoder_state(const AdapterRoute&,
                                                                                   const DecoderStatePlanRequest&) const override {
        return nullptr;
    }
    std::expected<TranscriptionResult, ExecutorBindingError> execute(const RequestExecutionPlan&) const override {
        return TranscriptionResult{id_, {}, {}, {}};
    }
    void release_pack(std::string_view) override {}
    void release_all() override {}
    std::string_view streaming_executor_id() const override { return id_; }
    std::expected<std::unique_ptr<StreamingSession>, ExecutorBindingError> start_session(
        const StreamingSessionRequest&) const override {
        return nullptr;
    }
    void streaming_release_all() override {}

private:
    std::string id_;
    std::vector<DecoderStateComponent> components_;
};

}  // namespace vestral::registry::fixtures
