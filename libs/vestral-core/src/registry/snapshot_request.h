#pragma once
// The snapshot request of the families that stream by re-decoding: each call turns the audio
// heard so far into a request plan, re-plans its decoder state against the session's admitted
// reserve and runs the family's ordinary request. Also the prompt merge with the committed text
// and the runtime cache key of the serve-batch families.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_buffer.h"
#include "memory_admission/execution_lane_key.h"
#include "registry/executor_interface.h"
#include "registry/native_execution_services.h"
#include "registry/route_table.h"

namespace vestral::registry {

// None when the context is absent or blank; else the trimmed prompt, a line feed and the trimmed
// context, or the trimmed context alone when the prompt is blank.
std::optional<std::string> merge_context_prompt(std::optional<std::string_view> prompt,
                                                std::optional<std::string_view> context);

// The planner registered under the route's adapter id, else under its capability key.
std::expected<SharedDecoderStatePlan, ExecutorBindingError> route_plan_decoder_state(const RouteTable& table,
                                                                                    const AdapterRoute& route,
                                                                                    const DecoderStatePlanRequest& request);

// The request's states held against the session's admitted reserve, under the session's envelope.
std::expected<SharedDecoderStatePlan, DecoderStatePlanningError> rebind_request_plan_to_session_reserve(
    SharedDecoderStatePlan request, const SharedDecoderStatePlan& session);

struct RuntimeCacheKey {
    std::string identity;
    std::string runtime_label;  // "whisper:Cpu"
    std::string adapter_tag;    // "adapter=none"
    bool operator==(const RuntimeCacheKey&) const = default;
};

RuntimeCacheKey runtime_cache_key_with_adapter(const RequestExecutionPlan& plan, std::string_view family_label,
                                               PlacementClass placement, const ggml_runtime::RuntimeSource& source);

using FamilyRequest = std::function<std::expected<TranscriptionResult, ExecutorBindingError>(const RequestExecutionPlan&)>;

// Built once when a session starts; calls never change it.
struct SnapshotRequestState {
    TranscriptionOptions options;  // its thread hint is installed for each call
    AdapterRoute adapter_route;
    PackHandle pack;
    PlacementClass placement_class = PlacementClass::Cpu;
    std::string_view executor_id;  // the family's streaming executor id
    std::string_view adapter_id;
    SharedExecutionServices services;
    SharedDecoderStatePlan session_plan;  // none: the family keeps no decoder state
    execution::ExecutionLaneKey lane_key;
    FamilyRequest family_request;  // the family's request execution with its snapshot mode bound
};

// One snapshot: the window with the committed text's tail as context. The thread's hint, lane
// and execution scope are put back on every exit.
std::expected<TranscriptionResult, ExecutorBindingError> run_snapshot_request(const SnapshotRequestState& state,
                                                                             const audio::AudioBuffer& window,
                                                                             std::optional<std::string_view> context);

}  // namespace vestral::registry
