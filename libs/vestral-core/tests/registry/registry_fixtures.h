/*
 * Supplies the replaceable parts that registry tests feed to the wiring checks. A test alters a
 * copied descriptor table, or puts a scripted executor in place of a real one, and the shipped
 * inventory stays as it was. Plans share one lazily written pack, and a plan receives its own
 * clone of the opened source.
 */
#pragma once
// Copies of the shipped inventory to alter, an executor whose answers a test chooses, and request
// plans over a scratch pack.
#include <stdexcept>
#include <string>
#include <vector>

#include "arch/builtin_inventory.h"
#include "pack_test_packs.h"
#include "packs/runtime_source.h"
#include "registry/executor_interface.h"
#include "test_support.h"

namespace vestral::registry::fixtures {

using Table = std::vector<arch::BuiltinArchitectureDescriptor>;

inline Table inventory_copy() { return {arch::builtin_inventory().begin(), arch::builtin_inventory().end()}; }

// The reference points into the caller's table, so it is valid only until that table is resized.
// An unknown architecture throws, which keeps a misspelt name from silently altering nothing.
inline arch::BuiltinArchitectureDescriptor& row(Table& table, std::string_view architecture) {
    for (auto& d : table) {
        if (d.model_architecture == architecture) return d;
    }
    throw std::out_of_range(std::string(architecture));
}

// A pack written once per test program.
inline const ggml_runtime::RuntimeSource& scratch_source() {
    // Declared before the source because statics are destroyed in reverse order: the source goes
    // first, then the directory its file was written in.
    static testing::TempDir dir;
    // Runs on the first call only. If writing or opening throws, the static stays uninitialised
    // and the next call tries again.
    static const ggml_runtime::RuntimeSource source = [] {
        test_packs::write_dolphin_pack(dir / "scratch.vstr", test_packs::dolphin_metadata());
        auto opened = ggml_runtime::open_runtime_source(dir / "scratch.vstr");
        if (!opened) throw std::runtime_error(opened.error().message);
        return std::move(*opened);
    }();
    return source;
}

// Only the route and the pack are filled in; services and decoder state plan are null, so a plan
// is enough to see where a request is routed but not to run a model.
inline RequestExecutionPlan plan_for(const AdapterRoute& route) {
    return {.options = {}, .adapter_route = route, .pack = {clone_runtime_source(scratch_source()), nullptr, nullptr},
            .services = nullptr, .decoder_state_plan = nullptr, .audio = {}};
}

// Implements both executor interfaces, so one object can stand for the offline and the streaming
// half of a registry entry.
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
        // An empty component list means "no planner", which is different from a planner without
        // components.
        if (components_.empty()) return std::nullopt;
        return DecoderStatePlanner{nullptr, components_};
    }
    std::expected<SharedDecoderStatePlan, ExecutorBindingError> plan_decoder_state(const AdapterRoute&,
                                                                                   const DecoderStatePlanRequest&) const override {
        return nullptr;
    }
    std::expected<TranscriptionResult, ExecutorBindingError> execute(const RequestExecutionPlan&) const override {
        // The executor's id is returned in the result, which lets a caller see who answered.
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
