#include "models/whisper/serve_batch/serve_batch_lane.h"

#include "execution/content_id.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/backend_traits.h"

namespace vestral::models::whisper {

using serve_batch::ServeBatchError;
using Family = WhisperServeBatchFamily;

namespace {

template <class T>
Family::Result<T> wrapped(WhisperHookResult<T> result) {
    if (!result) {
        ServeBatchError error = ServeBatchError::decode_failed(std::move(result.error().message));
        error.runtime_poisoned = result.error().runtime_poisoned;
        return std::unexpected(std::move(error));
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace

Family::Result<WhisperSlotState> Family::validate(Request request) { return wrapped(whisper_serve_batch_seed_slot(std::move(request))); }

Family::Result<void> Family::greedy_step(WhisperSlotState& slot, std::vector<float> logits) {
    return wrapped(whisper_serve_batch_greedy_step(slot, std::move(logits)));
}

Family::Result<Family::Output> Family::finish_slot(WhisperSlotState slot) { return wrapped(finish_whisper_serve_batch_slot(std::move(slot))); }

Family::Result<Family::BatchRuntime> Family::build_batch_runtime(const Request& request, size_t width) {
    return wrapped(build_whisper_serve_batch_runtime(request, width));
}

Family::Result<void> Family::check_batch_runtime(BatchRuntime& runtime, const Request& request) {
    return wrapped(check_whisper_serve_batch_runtime(runtime, request));
}

Family::Result<void> Family::seed_row(BatchRuntime& runtime, size_t row, Request& request) {
    return wrapped(seed_whisper_serve_batch_row(runtime, row, request));
}

Family::Result<std::vector<float>> Family::prefill(BatchRuntime& runtime, std::span<const uint32_t> prompt) {
    return wrapped(run_whisper_serve_batch_prefill(runtime, prompt));
}

Family::Result<std::vector<float>> Family::decode_step(BatchRuntime& runtime, const serve_batch::ServeBatchStepInputs& inputs) {
    return wrapped(run_whisper_serve_batch_decode_step(runtime, inputs));
}

Family::Result<Family::Output> Family::run_serial(Resident& resident, const Request& request) {
    return wrapped(run_whisper_serve_batch_single_request(resident.single, request));
}

serve_batch::ServeBatchLaneRequest Family::lane_request(const Request& request) {
    const auto kind = request.runner_options.backend_kind;
    return {request.gpu_class, request.runner_options.use_scheduler, serve_batch::serve_batch_lane_provider(kind), serve_batch::serve_batch_backend_class(kind),
            serve_batch::serve_batch_slot_bytes(request.dims.layers, request.dims.hidden, request.state.self_attention.resident_positions,
                                                request.state.cross_attention.resident_positions, request.encoder_width, 2)};
}

Family::Result<size_t> Family::resolve_lane_width(const Request& request, size_t width) {
    auto profile = ggml_runtime::init_lane_backend(request.runner_options.backend_kind);
    if (!profile) {
        return std::unexpected(ServeBatchError::decode_failed("could not resolve whisper serve-batch backend capabilities: " +
                                                              profile.error().to_string()));
    }
    return profile->traits.is_vulkan ? 1 : width;
}

Family::Key Family::lane_key(const Request& request, size_t width) {
    return {request.runtime_identity,
            request.runtime_label,
            request.adapter_tag,
            execution::current_device_lane_scope().value_or(execution::ExecutionLaneKey{}),
            request.state.self_attention.resident_positions,
            request.state.cross_attention.resident_positions,
            request.encoder_width,
            request.runner_options.use_scheduler,
            width};
}

void feed_key(execution::KeyStream& stream, const WhisperServeBatchEngineKey& key) {
    stream.text(key.runtime_identity);
    stream.text(key.runtime_label);
    stream.text(key.adapter_tag);
    execution::hash_resource_key(key.lane, stream);
    stream.u64(key.self_resident_positions);
    stream.u64(key.cross_resident_positions);
    stream.u64(key.encoder_width);
    stream.byte(key.use_scheduler ? 1 : 0);
    stream.u64(key.max_batch);
}

serve_batch::ServeBatchReply<WhisperServeBatchFamily> serve_batch_lane_whisper(const WhisperServeBatchLaneRegistry& registry,
                                                                               serve_batch::ServeBatchConfig config,
                                                                               WhisperServeBatchRequest request,
                                                                               ggml_runtime::JobCancelToken control) {
    return serve_batch::serve_batch_lane<WhisperServeBatchFamily>(registry, config, std::move(request), std::move(control));
}

}  // namespace vestral::models::whisper
