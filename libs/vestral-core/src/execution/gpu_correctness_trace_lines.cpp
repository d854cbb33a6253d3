/*
 * Builds one JSON object per trace event and returns it as a string. Both line builders share the
 * helper that writes the graph evidence, then add their own keys. The calls are laid out in the
 * byte order of the keys, so a new key belongs at its sorted place and not at the end.
 */
#include "execution/gpu_correctness_trace_lines.h"

#include "json/writer.h"

namespace vestral::execution {

namespace {

void write_u64(json::Writer& out, std::string_view key, uint64_t value) {
    out.key(key);
    out.u64(value);
}

// Writes its own key, so it must be called inside an open object. Missing evidence still gives the
// key with a null value, which keeps the set of keys the same on every line.
void write_compute(json::Writer& out, const ggml_runtime::GraphLifecycleEvidence* compute) {
    out.key("compute");
    if (compute == nullptr) {
        out.null();
        return;
    }
    out.begin_object();
    write_u64(out, "compute_sequence", compute->compute_sequence);
    write_u64(out, "graph_generation", compute->graph_generation);
    write_u64(out, "graph_instance", compute->graph_instance);
    write_u64(out, "output_count", compute->output_count);
    write_u64(out, "output_generation", compute->output_generation);
    write_u64(out, "output_index", compute->output_index);
    out.end_object();
}

void write_float(json::Writer& out, float value) { out.f64(static_cast<double>(value)); }

}  // namespace

std::string token_trace_line(const ggml_runtime::GraphLifecycleEvidence* compute, uint8_t is_eot, uint64_t step_index,
                             uint32_t token_id) {
    json::Writer out;
    out.begin_object();
    write_compute(out, compute);
    out.key("event");
    out.string("token");
    // Written as a number, not as a JSON boolean.
    write_u64(out, "is_eot", is_eot);
    out.key("schema");
    out.string(kGpuCorrectnessTraceSchema);
    write_u64(out, "step_index", step_index);
    write_u64(out, "token_id", token_id);
    out.end_object();
    return out.take();
}

std::string top_k_trace_line(const ggml_runtime::GraphLifecycleEvidence* compute,
                             std::span<const std::pair<uint32_t, float>> items, uint64_t step_index,
                             std::optional<float> margin) {
    json::Writer out;
    out.begin_object();
    write_compute(out, compute);
    out.key("event");
    out.string("top_k");
    out.key("items");
    out.begin_array();
    // Items keep the caller's order, and an empty span gives an empty array.
    for (const auto& [token, value] : items) {
        out.begin_object();
        write_u64(out, "token_id", token);
        out.key("value");
        write_float(out, value);
        out.end_object();
    }
    out.end_array();
    out.key("schema");
    out.string(kGpuCorrectnessTraceSchema);
    write_u64(out, "step_index", step_index);
    out.key("top1_top2_margin");
    // Tests for presence, not for zero: a margin of 0 is a tie and is written as a number.
    if (margin) {
        write_float(out, *margin);
    } else {
        out.null();
    }
    out.end_object();
    return out.take();
}

}  // namespace vestral::execution
