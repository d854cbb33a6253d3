#include "execution/gpu_correctness_trace_lines.h"

#include "json/writer.h"

namespace vestral::execution {

namespace {

void write_compute(json::Writer& out, const ggml_runtime::GraphLifecycleEvidence* compute) {
    out.key("compute");
    if (compute == nullptr) {
        out.null();
        return;
    }
    out.begin_object();
    out.key("compute_sequence");
    out.u64(compute->compute_sequence);
    out.key("graph_generation");
    out.u64(compute->graph_generation);
    out.key("graph_instance");
    out.u64(compute->graph_instance);
    out.key("output_count");
    out.u64(compute->output_count);
    out.key("output_generation");
    out.u64(compute->output_generation);
    out.key("output_index");
    out.u64(compute->output_index);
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
    out.key("is_eot");
    out.u64(is_eot);
    out.key("schema");
    out.string(kGpuCorrectnessTraceSchema);
    out.key("step_index");
    out.u64(step_index);
    out.key("token_id");
    out.u64(token_id);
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
    for (const auto& [token, value] : items) {
        out.begin_object();
        out.key("token_id");
        out.u64(token);
        out.key("value");
        write_float(out, value);
        out.end_object();
    }
    out.end_array();
    out.key("schema");
    out.string(kGpuCorrectnessTraceSchema);
    out.key("step_index");
    out.u64(step_index);
    out.key("top1_top2_margin");
    if (margin) {
        write_float(out, *margin);
    } else {
        out.null();
    }
    out.end_object();
    return out.take();
}

}  // namespace vestral::execution
