#pragma once
// What the encoder-decoder families' serve-batch types share: the engine's type names over a
// request that carries its greedy schedule as `greedy` and its decoder state as `state`, the one-row
// runtime kept for lone requests, the lane key and the lane request read from the decoder's shape.
// A family derives its type from Seq2SeqServeBatchFamily and adds the engine's hooks.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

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
};

}  // namespace vestral::serve_batch
