#pragma once
// The Whisper executor the registry holds for the Whisper architecture: the prepared-runtime
// cache, the three owner pools, the decoder-state planner, and the batch execute that runs a
// request's prelude and encoder on an encoder owner and its decode on a decoder owner (or both on
// one unified GPU owner, or the decode on a serve-batch lane shared with concurrent requests).
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "models/whisper/executor/owners.h"
#include "models/whisper/executor/serve_batch_lanes.h"
#include "models/whisper/runtime/prepared_runtime.h"
#include "registry/executor_interface.h"

namespace vestral::models::whisper {

inline constexpr std::string_view kWhisperExecutorId = "whisper.ggml-executor.v1";
inline constexpr std::string_view kWhisperStreamingExecutorId = "whisper-ggml-snapshot-streaming-executor-v1";
inline constexpr std::string_view kWhisperAdapterId = "ggml-family-whisper-runtime-v1";
// A hotword without a boost of its own favours its phrase by this much.
inline constexpr float kDefaultWhisperHotwordBoost = 2.0f;

class WhisperGgmlExecutor final : public registry::BuiltinExecutor,
                                  public registry::BuiltinStreamingExecutor,
                                  public std::enable_shared_from_this<WhisperGgmlExecutor> {
public:
    explicit WhisperGgmlExecutor(WhisperServeBatchLanes serve_batch_lanes);

    std::string_view executor_id() const override { return kWhisperExecutorId; }
    registry::AdapterBindingStrategy adapter_binding_strategy() const override { return registry::AdapterBindingStrategy::None; }
    std::expected<registry::AdapterBindingStrategy, registry::ExecutorBindingError> resolve_adapter_binding(
        const registry::AdapterRoute&) const override {
        return registry::AdapterBindingStrategy::None;
    }
    bool supports_phrase_bias() const override { return true; }
    std::expected<std::optional<registry::DecoderStatePlanner>, registry::ExecutorBindingError> decoder_state_planner(
        const registry::AdapterRoute& route) const override;
    std::expected<registry::SharedDecoderStatePlan, registry::ExecutorBindingError> plan_decoder_state(
        const registry::AdapterRoute& route, const registry::DecoderStatePlanRequest& request) const override;
    std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> execute(
        const registry::RequestExecutionPlan& request) const override;
    void release_pack(std::string_view pack_content_key) override;
    void release_all() override;

    std::string_view streaming_executor_id() const override { return kWhisperStreamingExecutorId; }
    std::expected<std::unique_ptr<registry::StreamingSession>, registry::ExecutorBindingError> start_session(
        const registry::StreamingSessionRequest& request) const override;
    void streaming_release_all() override { release_all(); }

    const WhisperOwnerPools& owner_pools() const { return pools_; }
    const std::shared_ptr<WhisperPreparedCache>& prepared_cache() const { return prepared_cache_; }
    const WhisperServeBatchLanes& serve_batch_slot() const { return serve_batch_slot_; }

private:
    std::shared_ptr<WhisperPreparedCache> prepared_cache_;
    WhisperOwnerPools pools_;
    WhisperServeBatchLanes serve_batch_slot_;  // the serve-batch lanes this executor starts
};

// One executor object under both interfaces, deciding on `serve_batch_lanes` for the serve-batch route.
registry::BuiltinExecutorPair new_whisper_executors(WhisperServeBatchLanes serve_batch_lanes);

// `snapshot` keeps the request off the unified runtime and the serve-batch lane.
std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> whisper_execute(
    const WhisperGgmlExecutor& executor, const registry::RequestExecutionPlan& request, bool snapshot);

}  // namespace vestral::models::whisper
