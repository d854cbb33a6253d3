#pragma once
// The bytes one step of a Qwen-style decoder reads, from the runtime's own geometry: the benches of
// the families that share the decoder (Qwen3-ASR, MiMo-ASR, MOSS, FunASR-Nano) divide them by the
// step's time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ggml_runtime/checked_ops/loaded_weights.h"
#include "models/qwen_decoder/decoder_runtime.h"

namespace bench {

// The layer matrices in their stored type, the logits head's matrix (the graph's in its stored
// type, else the host's f32 rows) and every layer's keys and values of the `history` positions
// before the step, in the planes the step reads: the graph's resident planes in resident mode,
// else the host cache it uploads (counted once; the copy into the graph's inputs is the step's
// own cost).
inline double qwen_step_read_bytes(const vestral::models::qwen_decoder::QwenDecoderRuntime& rt, std::uint64_t history) {
    using namespace vestral::models::qwen_decoder;
    const QwenLogitsHead& head = rt.logits_head.graph_output == nullptr && rt.shared_logits_head ? *rt.shared_logits_head : rt.logits_head;
    const double head_bytes = head.graph_output != nullptr ? double(ggml_nbytes(head.graph_output)) : double(head.output.size() * sizeof(float));
    const KvElementType kv_type = qwen_resident_mode(rt) ? rt.resident_kv_element_type : rt.host_kv_element_type;
    const auto plane = vestral::ggml_runtime::quantized_tensor_bytes(kv_type, rt.geometry.head_dim, history, rt.geometry.n_kv_heads);
    if (!plane) {
        std::fprintf(stderr, "key-value plane size: %s\n", plane.error().c_str());
        std::exit(1);
    }
    return double(rt.layer_weight_bytes) + head_bytes + 2.0 * double(rt.geometry.n_layers) * double(*plane);
}

}  // namespace bench
