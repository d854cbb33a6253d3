#pragma once
// The two interfaces through which each architecture's one executor object is reached: batch
// execution and streaming sessions. Operations are declared in their slot order, shared by
// every implementation.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arch/architecture_descriptor.h"
#include "audio/audio_buffer.h"
#include "config/transcript.h"
#include "decoding/alignment_words.h"
#include "decoding/decode_stop_reason.h"
#include "execution/request_execution_receipt.h"
#include "memory_admission/execution_lane_key.h"
#include "registry/decode_output_plan.h"
#include "registry/decode_worker.h"
#include "registry/decoder_state.h"
#include "registry/executor_binding_error.h"
#include "registry/pack_handle.h"
#include "registry/transducer_stream.h"

namespace vestral::execution {
class NativeExecutionServices;
}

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
    std::optional<PlannedDecoderState> planned;  // the sized caches, from the planners that size them
};
using SharedDecoderStatePlan = std::shared_ptr<const DecoderStatePlan>;

struct ActiveAdapter {
    std::string path;
    uint8_t flag = 0;
};

// How much earlier text a long-form window may carry as context.
struct LongFormContext {
    bool enabled = false;
    uint64_t context_char_limit = 0;    // characters kept from the end of the text
    uint64_t context_token_budget = 0;  // tokens the text may add to the prompt
};

// How a request keeps its previous-context tokens and whether it hands on the next request's.
struct PreviousContextOptions {
    bool cap = false;    // keep only the family's capped count of the newest tokens
    bool carry = false;  // return the context the next request continues from
};

// A request's options; copies are deep.
struct TranscriptionOptions {
    std::array<uint8_t, 16> thread_hint{};  // the thread hint while the request runs
    std::optional<std::string> language;
    std::optional<std::string> prompt;
    std::optional<std::vector<uint32_t>> prompt_token_ids;
    std::optional<PreviousContextOptions> previous_context;
    std::optional<LongFormContext> long_form_context;
    // Identity texts of the model; the first names its runtime in cache keys.
    std::optional<std::array<std::string, 3>> identity;
    std::optional<ActiveAdapter> active_adapter;
    // The phrase-bias list: none without hotwords (request builders never make an empty one).
    std::optional<std::vector<std::string>> hotwords;
    std::optional<float> hotword_boost;  // the hotwords' weight; none: the family's default
    bool word_timestamps = false;
    bool speaker_labels = false;  // a model that labels speakers is asked to
    // Words to place on the audio instead of decoding it, by an executor that aligns.
    std::optional<std::vector<decoding::AlignmentWord>> forced_alignment_words;
};

struct DecoderStatePlanRequest {
    const PackHandle* pack = nullptr;
    const TranscriptionOptions* options = nullptr;
    DecoderInvocation invocation;
    DecoderInvocationEnvelope envelope;
    PlacementClass placement_class = PlacementClass::Cpu;
};

struct DecoderStatePlanner {
    std::function<std::expected<SharedDecoderStatePlan, DecoderStatePlanningError>(const DecoderStatePlanRequest&)> plan;
    std::vector<DecoderStateComponent> components;
};

// Where a request runs: its placement class and the accelerator it prefers.
struct ExecutionPlacement {
    PlacementClass placement_class = PlacementClass::Cpu;
    uint8_t accelerator_preference = 0;
    bool operator==(const ExecutionPlacement&) const = default;
};

// What a session hands to every request it runs; shared, never copied.
struct RequestSessionContext {
    std::optional<execution::ReceiptScopeHandles> receipt_recorder;  // set when the request is traced
    std::shared_ptr<void> job_handle;  // the family job's own shared state, opaque here
};

// Whether the request may share a decoder with concurrent requests, and with how many at most;
// a width below 2 decodes it alone.
struct ServeBatchSwitch {
    bool enabled = false;
    uint64_t width = 0;
};

// What `execute` receives: one per request, released when the executor returns.
struct RequestExecutionPlan {
    TranscriptionOptions options;
    AdapterRoute adapter_route;
    PackHandle pack;
    std::shared_ptr<const execution::NativeExecutionServices> services;
    SharedDecoderStatePlan decoder_state_plan;  // none outside a streaming session
    audio::AudioBuffer audio;
    ExecutionPlacement placement;
    // The lane the request resolved to, or its live session's: owners are keyed by it.
    execution::ExecutionLaneKey lane;
    std::shared_ptr<const RequestSessionContext> session_context;  // none outside a session
    ServeBatchSwitch serve_batch;  // snapshot requests never batch
    DecodeOutputPlan output_plan = DecodeOutputPlan::FullLogits;
};

struct DecodeDetail {
    std::optional<std::string> text;
    std::vector<uint32_t> token_ids;
};

// How a decode ended, as its result reports it: end code 2 when the model's end token stopped it
// and 0 otherwise; the budget flag only when the token budget ran out first.
struct DecodeStop {
    uint32_t end_code = 2;
    bool budget_used_up = false;
    bool operator==(const DecodeStop&) const = default;
};

constexpr DecodeStop decode_stop_for_reason(decoding::DecodeStopReason reason) {
    if (reason == decoding::DecodeStopReason::EndToken) return {2, false};
    return {0, reason == decoding::DecodeStopReason::BudgetUsedUp};
}

struct TranscriptionResult {
    std::string text;
    std::vector<config::Segment> segments;
    std::optional<std::string> language;
    std::optional<DecodeDetail> decode_detail;  // snapshot requests return none
    std::optional<std::vector<uint32_t>> next_prompt_token_ids;  // what a carrying request hands on
    DecodeStop stop;
    std::optional<decoding::WordAlignment> word_alignment;  // an alignment request's answer
};

// What a live session's start hands its family's streaming executor: what every snapshot of the
// session runs with, and the switches of the session's worker.
struct StreamingSessionRequest {
    AdapterRoute adapter_route;
    std::string session_id;
    std::string architecture_id;
    TranscriptionOptions options;
    std::optional<PackHandle> pack;  // the start takes its own clone; a start without one is refused
    PlacementClass placement_class = PlacementClass::Cpu;
    std::shared_ptr<const execution::NativeExecutionServices> services;
    SharedDecoderStatePlan session_plan;  // none: snapshots run unplanned
    execution::ExecutionLaneKey lane_key;
    std::optional<uint32_t> partial_interval_override_ms;
    bool partials_enabled = true;
    streaming::MonotonicClock clock;  // none: the system's monotonic clock
};

// A started live session is the streaming driver's worker: the realtime session feeds it frames.
using StreamingSession = streaming::StreamingDecodeWorker;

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
    // Whether it places given words on audio (TranscriptionOptions::forced_alignment_words).
    virtual bool supports_forced_alignment() const { return false; }
};

class BuiltinStreamingExecutor {
public:
    virtual ~BuiltinStreamingExecutor() = default;
    virtual std::string_view streaming_executor_id() const = 0;
    virtual AdapterBindingStrategy adapter_binding_strategy() const = 0;  // the batch slot's answer
    virtual std::expected<std::unique_ptr<StreamingSession>, ExecutorBindingError> start_session(
        const StreamingSessionRequest& request) const = 0;
    // The stream of a transducer family's live session, which the session drives itself; none: the
    // family's sessions are workers, started by start_session.
    virtual std::expected<std::unique_ptr<streaming::TransducerStream>, ExecutorBindingError> start_transducer_stream(
        const StreamingSessionRequest&) const {
        return nullptr;
    }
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
