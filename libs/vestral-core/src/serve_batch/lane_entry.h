#pragma once
// The entry of a family's serve-batch lane: refuses requests that cannot be batched, sizes the
// lane from the request's per-slot key-value bytes and the device's free memory, finds or starts
// the lane of the key, submits and waits. A job that recorded a failure retires its lane.
//
// Besides the engine's hooks, a family type F supplies
// lane_request(const Request&) -> ServeBatchLaneRequest and
// lane_key(const Request&, size_t width) -> Key, and may supply
// resolve_lane_width(const Request&, size_t width) -> expected<size_t, ServeBatchError>, asked
// after the memory cap for what its backend allows.
#include "ggml_runtime/graph_error.h"
#include "runtime_vocabulary/stage_failure.h"
#include "serve_batch/lane_publication.h"
#include "serve_batch/vram_cap.h"

namespace vestral::serve_batch {

// What the entry reads of a request besides its key.
struct ServeBatchLaneRequest {
    bool gpu_class = false;
    bool use_scheduler = false;
    ggml_runtime::BackendProvider provider = ggml_runtime::BackendProvider::Unknown;
    std::string backend_name;  // "Cpu", "Metal" or "Gpu": the refusal text and the thread name
    uint64_t per_slot_bytes = 0;
};

// Keys and values of every decoder layer over the resident positions: self-attention in 2-byte
// elements, cross-attention in `cross_element_bytes`; saturates at the largest value.
uint64_t serve_batch_slot_bytes(uint64_t layers, uint64_t model_width, uint64_t self_positions, uint64_t cross_positions,
                                uint64_t encoder_width, uint64_t cross_element_bytes);

// A route's lane settings: batches of up to `width`, a queue of `queue_capacity` (at least one) and
// the trace switch as now set; the durations are the engine's.
ServeBatchConfig serve_batch_route_config(size_t width, size_t queue_capacity);

// The calling thread's device lane as the width cap reads it; none without a resolved device.
std::optional<ServeBatchDeviceRecord> current_serve_batch_device_record();

// A placement's provider as the width cap reads it (a GPU's from the calling thread's device
// lane), and its class as the refusal text and the thread name print it.
ggml_runtime::BackendProvider serve_batch_lane_provider(ggml_runtime::GraphBackendKind placement);
const char* serve_batch_backend_class(ggml_runtime::GraphBackendKind placement);

// A family hook's failure as the engine's decode failure: a text, or a message with the mark of a
// runtime the failure poisoned. A hook that already answers with the engine's error passes through.
template <class T>
std::expected<T, ServeBatchError> as_serve_batch_result(std::expected<T, ServeBatchError> result) {
    return result;
}

template <class T, class E>
std::expected<T, ServeBatchError> as_serve_batch_result(std::expected<T, E> result) {
    if (!result) {
        if constexpr (std::is_convertible_v<E, std::string>) {
            return std::unexpected(ServeBatchError::decode_failed(std::move(result.error())));
        } else {
            ServeBatchError error = ServeBatchError::decode_failed(std::move(result.error().message));
            error.runtime_poisoned = result.error().runtime_poisoned;
            return std::unexpected(std::move(error));
        }
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

template <class F, class Key>
ServeBatchReply<F> serve_batch_lane(const LaneRegistry<Key, ServeBatchLane<F>>& registry, ServeBatchConfig config,
                                    typename F::Request request, ggml_runtime::JobCancelToken control) {
    if (config.max_batch < 2) return std::unexpected(ServeBatchError{ServeBatchError::MaxBatchTooSmall{config.max_batch}});
    const ServeBatchLaneRequest lane_request = F::lane_request(request);
    if (!lane_request.gpu_class || lane_request.use_scheduler)
        return std::unexpected(ServeBatchError{ServeBatchError::UnsupportedBackend{lane_request.provider}});
    config.max_batch =
        cap_serve_batch_width_by_vram(config.max_batch, lane_request.provider, current_serve_batch_device_record(), lane_request.per_slot_bytes);
    if constexpr (requires { F::resolve_lane_width(request, config.max_batch); }) {
        auto width = F::resolve_lane_width(request, config.max_batch);
        if (!width) return std::unexpected(std::move(width.error()));
        config.max_batch = *width;
    }
    const Key key = F::lane_key(request, config.max_batch);
    auto lane = acquire_serve_batch_lane(registry, key, [&] {
        return start_serve_batch_lane<F>(config, "vestral-" + std::string(F::word) + "-serve-batch-" + lane_request.backend_name + "-" +
                                                     std::to_string(config.max_batch));
    });
    if (!lane) return std::unexpected(std::move(lane.error()));
    auto reply = submit_serve_batch_job<F>(**lane, std::move(request), std::move(control));
    if (ggml_runtime::collect_first_failures(ggml_runtime::current_failure_list())) forget_serve_batch_lane(registry, key, *lane);
    return reply;
}

}  // namespace vestral::serve_batch
