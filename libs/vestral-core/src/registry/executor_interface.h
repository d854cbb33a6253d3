#pragma once
// The two interfaces through which each architecture's one executor object is reached: batch
// execution and streaming sessions. Operations are declared in their slot order, shared by
// every implementation.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arch/architecture_descriptor.h"
#include "config/transcript.h"
#include "registry/decoder_state.h"
#include "registry/executor_binding_error.h"

namespace vestral::registry {

using arch::AdapterBindingStrategy;
using arch::AdapterRoute;

struct DecoderStateComponent {
    std::string_view id;
    DecoderStateKind kind;
};

// Immutable once planned; shared by everything that runs the request.
struct DecoderStatePlan {
    std::vector<DecoderStateComponent> states;
    DecoderInvocationEnvelope envelope;
};
using SharedDecoderStatePlan = std::shared_ptr<const DecoderStatePlan>;

// What a snapshot request asks the planner for. Request execution adds the pack and the options.
struct DecoderStatePlanRequest {
    DecoderInvocation invocation;
    DecoderInvocationEnvelope envelope;
    PlacementClass placement_class = PlacementClass::Cpu;
};

struct DecoderStatePlanner {
    std::function<std::expected<SharedDecoderStatePlan, DecoderStatePlanningError>(const DecoderStatePlanRequest&)> plan;
    std::vector<DecoderStateComponent> components;
};

// What `execute` receives. Request execution adds the pack, options, audio and session fields.
struct RequestExecutionPlan {
    AdapterRoute adapter_route;
    SharedDecoderStatePlan decoder_state_plan;
};

struct DecodeDetail {
    std::optional<std::string> text;
    std::vector<uint32_t> token_ids;
};

struct TranscriptionResult {
    std::string text;
    std::vector<config::Segment> segments;
    std::optional<std::string> language;
    std::optional<DecodeDetail> decode_detail;  // snapshot requests return none
};

struct StreamingSessionRequest {
    AdapterRoute adapter_route;
};

class StreamingSession {
public:
    virtual ~StreamingSession() = default;
};

class BuiltinExecutor {
public:
    virtual ~BuiltinExecutor() = default;
    virtual std::string_view executor_id() const = 0;
    virtual AdapterBindingStrategy adapter_binding_strategy() const = 0;
    virtual std::expected<AdapterBindingStrategy, ExecutorBindingError> resolve_adapter_binding(
        const AdapterRoute& route) const = 0;
    virtual bool supports_phrase_bias() const = 0;
    // None: the family keeps no decoder state.
    virtual std::expected<std::optional<DecoderStatePlanner>, ExecutorBindingError> decoder_state_planner(
        const AdapterRoute& route) const = 0;
    // A null plan: the family keeps no decoder state.
    virtual std::expected<SharedDecoderStatePlan, ExecutorBindingError> plan_decoder_state(
        const AdapterRoute& route, const DecoderStatePlanRequest& request) const = 0;
    virtual std::expected<TranscriptionResult, ExecutorBindingError> execute(const RequestExecutionPlan& request) const = 0;
    virtual void release_pack(std::string_view pack_content_key) = 0;
    virtual void release_all() = 0;
};

class BuiltinStreamingExecutor {
public:
    virtual ~BuiltinStreamingExecutor() = default;
    virtual std::string_view streaming_executor_id() const = 0;
    virtual AdapterBindingStrategy adapter_binding_strategy() const = 0;  // the batch slot's answer
    virtual std::expected<std::unique_ptr<StreamingSession>, ExecutorBindingError> start_session(
        const StreamingSessionRequest& request) const = 0;
    // Differs from the batch release for the families whose batch release keeps the shared pool.
    virtual void streaming_release_all() = 0;
};

// Both handles refer to one shared executor object.
struct BuiltinExecutorPair {
    std::shared_ptr<BuiltinExecutor> batch;
    std::shared_ptr<BuiltinStreamingExecutor> streaming;
};

// The pair of an object that implements both interfaces.
template <class Executor>
BuiltinExecutorPair executor_pair(std::shared_ptr<Executor> executor) {
    return {executor, executor};
}

}  // namespace vestral::registry
