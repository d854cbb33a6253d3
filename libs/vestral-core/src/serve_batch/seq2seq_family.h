#pragma once
// What the encoder-decoder families' serve-batch types share: the engine's type names over a
// request that carries its greedy schedule as `greedy` and its decoder state as `state`, the one-row
// runtime kept for lone requests, the lane key and the lane request read from the decoder's shape.
// A family derives its type from Seq2SeqServeBatchFamily, names itself (`word`) and adds
// lane_request and lane_key; the engine's other hooks forward to the functions the family's
// namespace defines for its request and runtime types, found by argument-dependent lookup. Its
// decoder path hands a request to serve_batch_lane<F> over the family's Seq2SeqLaneRegistry<F>.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decoding/seq2seq_greedy.h"
#include "execution/content_id.h"
#include "memory_admission/execution_lane_key.h"
#include "serve_batch/decoder_state.h"
#include "serve_batch/lane_entry.h"
#include "serve_batch/serve_batch_error.h"
#include "serve_batch/slot.h"

namespace vestral::serve_batch {

// Requests share a lane only when every field is equal; a family leaves the fields its runtime
// identity already settles at their defaults.
struct Seq2SeqLaneKey {
    std::string runtime_identity;
    std::string runtime_label;
    std::string adapter_tag;
    ggml_runtime::GraphBackendKind placement = ggml_runtime::GraphBackendKind::Cpu;
    execution::ExecutionLaneKey lane;  // the calling thread's device lane
    std::uint64_t self_resident_positions = 0;
    std::uint64_t cross_resident_positions = 0;
    std::uint64_t encoder_width = 0;
    bool use_scheduler = false;
    std::uint64_t max_batch = 0;
    bool operator==(const Seq2SeqLaneKey&) const = default;
};

void feed_key(execution::KeyStream& stream, const Seq2SeqLaneKey& key);

// The key's head for a request of this state on the calling thread's device lane, `width` wide.
Seq2SeqLaneKey seq2seq_lane_key(std::string runtime_identity, const Seq2SeqDecoderState& state, bool use_scheduler, size_t width);

// The lane request of a decoder of `layers` layers `model_width` wide on `placement`, whose cross
// caches hold `encoder_width` values per frame in `cross_element_bytes`-byte elements.
ServeBatchLaneRequest seq2seq_lane_request(bool gpu_class, bool use_scheduler, ggml_runtime::GraphBackendKind placement,
                                           const Seq2SeqDecoderState& state, std::uint64_t layers, std::uint64_t model_width,
                                           std::uint64_t encoder_width, std::uint64_t cross_element_bytes);

template <class RequestT, class OutputT, class BatchRuntimeT>
struct Seq2SeqServeBatchFamily {
    using Request = RequestT;
    using Output = OutputT;
    using BatchRuntime = BatchRuntimeT;
    using Slot = SlotState<Request>;
    using Key = Seq2SeqLaneKey;
    struct Resident {
        std::optional<BatchRuntime> single;  // the one-row runtime of lone requests, built on first use
    };
    template <class T>
    using Result = std::expected<T, ServeBatchError>;

    static const decoding::Seq2SeqGreedyRequest& greedy_request(const Request& request) { return request.greedy; }
    static const Seq2SeqDecoderState& decoder_state(const Request& request) { return request.state; }
    static void on_rebucket_runtime(BatchRuntime&) {}

    static bool is_batch_compatible(const Request& a, const Request& b) { return serve_batch_requests_compatible(a, b); }
    static Result<Slot> validate(Request request) { return as_serve_batch_result(validate_serve_batch_request(std::move(request))); }
    static Result<void> greedy_step(Slot& slot, std::vector<float> logits) {
        return as_serve_batch_result(step_serve_batch_slot(slot, std::move(logits)));
    }
    static Result<Output> finish_slot(Slot slot) { return as_serve_batch_result(serve_batch_slot_output(std::move(slot))); }
    static Result<BatchRuntime> build_batch_runtime(const Request& request, size_t width) {
        return as_serve_batch_result(build_serve_batch_runtime(request, width));
    }
    static Result<void> check_batch_runtime(BatchRuntime& runtime, const Request& request) {
        return as_serve_batch_result(check_serve_batch_runtime(runtime, request));
    }
    static Result<void> seed_row(BatchRuntime& runtime, size_t row, Request& request) {
        return as_serve_batch_result(seed_serve_batch_row(runtime, row, request));
    }
    static Result<std::vector<float>> prefill(BatchRuntime& runtime, std::span<const uint32_t> prompt) {
        return as_serve_batch_result(run_serve_batch_prefill(runtime, prompt));
    }
    static Result<std::vector<float>> decode_step(BatchRuntime& runtime, const ServeBatchStepInputs& inputs) {
        return as_serve_batch_result(run_serve_batch_decode_step(runtime, inputs));
    }
    static Result<Output> run_serial(Resident& resident, const Request& request) {
        return as_serve_batch_result(run_serve_batch_single_request(resident.single, request));
    }
};

// The lanes of a family type F, one a lane key.
template <class F>
using Seq2SeqLaneRegistry = LaneRegistry<Seq2SeqLaneKey, ServeBatchLane<F>>;

}  // namespace vestral::serve_batch
