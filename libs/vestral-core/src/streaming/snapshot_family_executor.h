#pragma once
// The base of a family executor that plans its decoder state from the pack and streams by
// re-decoding snapshots: it answers the ids, the adapter binding, the state planner and the live
// session start. A family supplies how its states are sized from pack metadata, how it runs one
// request (a live session's snapshots marked as such) and how its pools are released.
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "registry/executor_interface.h"
#include "registry/executor_planner.h"

namespace vestral::streaming {

struct SnapshotFamilyIdentity {
    std::string_view executor_id;            // static
    std::string_view streaming_executor_id;  // static
    std::string_view adapter_id;             // static
    std::string_view planning_family;        // the decoder-state planner's name of the family
    std::string_view streaming_family;       // its row in the streaming families
    std::span<const registry::DecoderStateComponent> states;  // static
    registry::AdapterBindingStrategy adapter_binding = registry::AdapterBindingStrategy::None;
};

// Whether a request is a batch request or one snapshot of a live session.
enum class RequestRun : bool { Batch, Snapshot };

class SnapshotFamilyExecutor : public registry::BuiltinExecutor,
                               public registry::BuiltinStreamingExecutor,
                               public std::enable_shared_from_this<SnapshotFamilyExecutor> {
public:
    explicit SnapshotFamilyExecutor(SnapshotFamilyIdentity identity) : identity_(identity) {}

    std::string_view executor_id() const final { return identity_.executor_id; }
    std::string_view streaming_executor_id() const final { return identity_.streaming_executor_id; }
    registry::AdapterBindingStrategy adapter_binding_strategy() const final { return identity_.adapter_binding; }
    std::expected<registry::AdapterBindingStrategy, registry::ExecutorBindingError> resolve_adapter_binding(
        const registry::AdapterRoute&) const final {
        return identity_.adapter_binding;
    }
    std::expected<std::optional<registry::DecoderStatePlanner>, registry::ExecutorBindingError> decoder_state_planner(
        const registry::AdapterRoute& route) const final;
    std::expected<registry::SharedDecoderStatePlan, registry::ExecutorBindingError> plan_decoder_state(
        const registry::AdapterRoute& route, const registry::DecoderStatePlanRequest& request) const final;
    std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> execute(
        const registry::RequestExecutionPlan& request) const final {
        return run_request(request, RequestRun::Batch);
    }
    std::expected<std::unique_ptr<registry::StreamingSession>, registry::ExecutorBindingError> start_session(
        const registry::StreamingSessionRequest& request) const final;
    void streaming_release_all() final { release_all(); }

protected:
    // The pack's decoder states for this request, from its metadata.
    virtual std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_from_metadata(
        const ggml_runtime::GgufMetadata& metadata, const registry::DecoderStatePlanRequest& request) const = 0;
    // One request, its failure already in the registry's terms.
    virtual std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> run_request(
        const registry::RequestExecutionPlan& request, RequestRun run) const = 0;

private:
    SnapshotFamilyIdentity identity_;
};

}  // namespace vestral::streaming
