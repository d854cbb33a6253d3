#include "serve_batch/seq2seq_family.h"

#include "memory_admission/execution_scope_reads.h"

namespace vestral::serve_batch {

void feed_key(execution::KeyStream& stream, const Seq2SeqLaneKey& key) {
    stream.text(key.runtime_identity);
    stream.text(key.runtime_label);
    stream.text(key.adapter_tag);
    stream.byte(static_cast<std::uint8_t>(key.placement));
    execution::hash_resource_key(key.lane, stream);
    stream.u64(key.self_resident_positions);
    stream.u64(key.cross_resident_positions);
    stream.u64(key.encoder_width);
    stream.byte(key.use_scheduler ? 1 : 0);
    stream.u64(key.max_batch);
}

Seq2SeqLaneKey seq2seq_lane_key(std::string runtime_identity, const Seq2SeqDecoderState& state, bool use_scheduler, size_t width) {
    Seq2SeqLaneKey key;
    key.runtime_identity = std::move(runtime_identity);
    key.lane = execution::current_device_lane_scope().value_or(execution::ExecutionLaneKey{});
    key.self_resident_positions = state.self_attention.resident_positions;
    key.cross_resident_positions = state.cross_attention.resident_positions;
    key.use_scheduler = use_scheduler;
    key.max_batch = width;
    return key;
}

ServeBatchLaneRequest seq2seq_lane_request(bool gpu_class, bool use_scheduler, ggml_runtime::GraphBackendKind placement,
                                           const Seq2SeqDecoderState& state, std::uint64_t layers, std::uint64_t model_width,
                                           std::uint64_t encoder_width, std::uint64_t cross_element_bytes) {
    return {gpu_class, use_scheduler, serve_batch_lane_provider(placement), serve_batch_backend_class(placement),
            serve_batch_slot_bytes(layers, model_width, state.self_attention.resident_positions, state.cross_attention.resident_positions,
                                   encoder_width, cross_element_bytes)};
}

}  // namespace vestral::serve_batch
