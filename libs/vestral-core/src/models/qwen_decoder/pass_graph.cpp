/*
 * Builds, feeds and runs one decoder graph. A pass starts a graph on the runner, declares the
 * inputs its shape calls for, stacks the layers over them and picks what to read back; then it
 * uploads the values, lets the fill supply the history, and computes. Inputs that a shape does not
 * need stay null, and the upload goes by those nulls, so declaring and uploading must agree. The
 * outputs come back in the order they were requested, which is how hidden rows and key-value pairs
 * are told apart.
 */
#include "models/qwen_decoder/pass_graph.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/graph_refusal.h"
#include "ggml_runtime/input_uploads.h"
#include "models/qwen_decoder/layer_spec.h"
#include "nn/masks.h"
#include "registry/env_switch.h"

namespace vestral::models::qwen_decoder {

using namespace ggml_runtime;

PassInputs declare_pass_inputs(GraphBuilder& b, const QwenDecoderRuntime& rt, const PassNames& names, const PassShape& shape) {
    const std::uint64_t d = rt.geometry.d_model, rows = shape.token_count * shape.n_seq;
    const char* kind = names.kind;
    // Keeps the address of `names`, through which the upload later reads its labels, so the names
    // must outlive these inputs.
    PassInputs in{&names};
    if (shape.tokens) {
        in.token_ids_input = b.new_input(GGML_TYPE_I32, {rows, 1, 1, 1}, names.token_ids, kind);
        in.rows = b.get_rows(rt.device_token_embedding, in.token_ids_input, kind);
        // The embedding rows followed by the audio rows, gathered again by the row map: a row
        // scatter into a computed tensor would not order that tensor's computation before it.
        if (shape.audio_count > 0) {
            in.audio_rows = b.new_input(GGML_TYPE_F32, {d, shape.audio_count, 1, 1}, names.audio_rows, kind);
            in.row_map = b.new_input(GGML_TYPE_I32, {rows, 1, 1, 1}, names.row_map, kind);
            // Concatenation along dim 1 puts audio row j at index rows + j. With 4 tokens and 2
            // audio rows, a row map of 0, 4, 5, 3 keeps the first and last embeddings and replaces
            // the middle two.
            in.rows = b.get_rows(b.concat(in.rows, in.audio_rows, 1, kind), in.row_map, kind);
        }
    } else {
        // One tensor in two roles: the upload target and the rows the layers read. With token ids,
        // hidden_input stays null and the upload skips it.
        in.hidden_input = in.rows = b.new_input(GGML_TYPE_F32, {d, rows, 1, 1}, names.hidden, kind);
    }
    // Without a span there are no plane rows to address, so index, position and mask stay null and
    // are not uploaded.
    if (shape.span == 0) return in;
    // Holds the same values as the position input below, but shaped per sequence where that one is
    // flat.
    in.row_index = b.new_input(GGML_TYPE_I32, {shape.token_count, 1, shape.n_seq, 1}, names.row_index, kind);
    in.position = b.new_input(GGML_TYPE_I32, {rows, 1, 1, 1}, names.position, kind);
    in.mask = b.new_input(GGML_TYPE_F16, {shape.span, shape.token_count, 1, shape.n_seq}, names.mask, kind);
    return in;
}

PassGraph build_pass_graph(GraphBuilder& b, const QwenDecoderRuntime& rt, const PassNames& names, const PassShape& shape,
                           const nn::LlmDecoderLayerSpec& spec, const nn::ResidentKvCache* resident) {
    PassGraph out{declare_pass_inputs(b, rt, names, shape), {}};
    const PassInputs& in = out.inputs;
    const nn::LlmDecoderGraphInputs inputs{in.rows, in.row_index, in.position, names.key_history, names.value_history, in.mask, shape.span};
    // Without resident planes this stays nullopt, which differs from an empty span and makes the
    // layers declare history inputs under the two history names. The span refers to the cache's
    // own list and copies nothing.
    const auto written = resident ? std::optional(std::span<const nn::LlmKvPair>(resident->layers)) : std::nullopt;
    out.stack = nn::build_llm_decoder_layers(b, rt.geometry.n_layers, spec, inputs, written, rt.layers);
    return out;
}

UploadResult upload_pass_inputs(RunnerGraph& g, const PassInputs& in, const PassValues& v) {
    InputUploads up(g);
    const PassNames& names = *in.names;
    if (in.token_ids_input != nullptr) up.i32(in.token_ids_input, v.token_ids, names.token_ids);
    if (in.audio_rows != nullptr) {
        up.f32(in.audio_rows, v.audio_rows, names.audio_rows).i32(in.row_map, v.row_map, names.row_map);
    }
    if (in.hidden_input != nullptr) up.f32(in.hidden_input, v.hidden, names.hidden);
    if (in.row_index != nullptr) {
        up.i32(in.row_index, v.positions, names.row_index).i32(in.position, v.positions, names.position);
        up.f16(in.mask, v.mask, names.mask);
    }
    return up.status();
}

namespace {

// The prefill's allocation line, when its switch is on.
void report_allocation_profile(std::uint64_t token_count, bool export_kv) {
    if (!registry::read_env_flag(registry::kQwenPrefillAllocationProfile)) return;
    // This build has no direct graph buffers.
    std::fprintf(stderr, "vestral-qwen-prefill-allocation token_count=%llu materialize_layer_kv=%s direct_graph_bytes=None\n",
                 static_cast<unsigned long long>(token_count), export_kv ? "true" : "false");
}

// Each new row's position, the history plus its place in its sequence, and the mask over them.
struct PassPositions {
    std::vector<std::int32_t> positions;
    std::vector<std::uint16_t> mask;
};

// Positions restart for each sequence: a history of 10 with 3 tokens and 2 sequences gives 10, 11,
// 12, 10, 11, 12. With zero tokens the loop does not run, so the modulo never divides by zero.
PassPositions pass_positions(GraphRun& run, const PassShape& shape, std::uint64_t history) {
    std::vector<std::uint64_t> mask_rows;
    for (std::uint64_t i = 0; i < shape.token_count * shape.n_seq; ++i) mask_rows.push_back(history + i % shape.token_count);
    PassPositions at{{mask_rows.begin(), mask_rows.end()}, {}};
    at.mask = run.take([&] { return nn::build_row_index_kv_attention_mask(shape.span, shape.token_count, shape.n_seq, mask_rows); });
    return at;
}

}  // namespace

std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> run_decoder_pass(QwenDecoderRuntime& rt, const DecoderPass& p) {
    const PassShape& shape = p.shape;
    GraphRun run;
    const RopeParams rope = run.take([&] { return nn::llm_rope_params(rt.geometry.head_dim, shape.span, p.rope_base); });
    const auto build_start = std::chrono::steady_clock::now();
    const std::uint64_t rows = shape.token_count * shape.n_seq, d = rt.geometry.d_model;
    auto started = run.value([&] { return start_graph(rt.runner); }, as_unsupported);
    // The graph is dereferenced from here on, so a failed start has to leave at once.
    if (!started) return std::move(run).failure();
    GraphBuilder b(*started);
    const nn::LlmDecoderLayerSpec spec = whole_decoder_layer_spec(rt, shape.token_count, shape.n_seq, shape.span, rope, p.export_kv);
    const PassGraph pass = build_pass_graph(b, rt, *p.names, shape, spec, p.resident);
    ggml_tensor* hidden = pass.stack.hidden;
    std::uint64_t width = d * rows;
    if (p.read_back != PassReadBack::AllRows) {
        // An intermediate chunk reads one value back; its work is the plane writes.
        std::uint64_t offset = 0;
        // Byte offset of the last row, at 4 bytes per f32: 5 rows of width 1024 give 4 × 1024 × 4
        // = 16384. If the builder has already failed, the test is skipped and its own error is
        // left for the status check below.
        refuse_unsupported_if(run, b && __builtin_mul_overflow((rows - 1) * d, std::uint64_t{4}, &offset),
                              "whole-decoder resident prefill final hidden offset overflow");
        width = p.read_back == PassReadBack::LastRow ? d : 1;
        hidden = b.view_1d(hidden, width, p.read_back == PassReadBack::LastRow ? offset : 0, p.names->kind);
    }
    b.set_output(hidden, p.names->kind);
    // Building errors gather in the builder and are picked up here, before the key-value tensors
    // of the stack are used.
    run.take(b.status(), without_label);
    // The hidden rows are the first request, and the code at the end reads them back as values[0].
    std::vector<OutputRequest> requests{{hidden, width}};
    if (run && p.export_kv) {
        refuse_unsupported_if(run, __builtin_mul_overflow(rt.kv_width, rows, &width), "whole-decoder prefill KV output width overflow");
        // Key and value follow each other layer by layer, so two layers request hidden, k0, v0,
        // k1, v1. The width now counts the key-value elements of the new rows, no longer the
        // hidden ones.
        for (const nn::LlmKvPair& kv : pass.stack.layer_new_kv) requests.insert(requests.end(), {{kv.key, width}, {kv.value, width}});
    }
    if (run && p.allocation_profile) report_allocation_profile(shape.token_count, p.export_kv);
    const PassPositions at = pass_positions(run, shape, p.history);
    // These are spans into `at` and the caller's rows, so both must stay alive until the upload is
    // done.
    const PassValues values{p.rows.hidden, p.rows.token_ids, p.rows.audio_rows, p.rows.row_map, at.positions, at.mask};
    run.take([&] { return upload_pass_inputs(*started, pass.inputs, values); });
    // History goes in after the graph is built and before it is computed. A pass without a fill
    // skips this, and the first failing layer ends the loop.
    for (std::uint64_t i = 0; run && p.fill && i < pass.stack.layer_kv.size(); ++i) {
        run.take([&] { return p.fill(*started, i, pass.stack.layer_kv[i].key, pass.stack.layer_kv[i].value); });
    }
    WholeDecoderStepOutput out;
    // Build time includes the uploads and the history fill, but not the RoPE parameters made
    // before the clock started.
    out.build_us = qwen_micros_since(build_start);
    const auto compute_start = std::chrono::steady_clock::now();
    auto read = run.take([&] { return compute_graph_outputs_f32(*started, requests); });
    out.compute_us = qwen_micros_since(compute_start);
    // Must come before the reads below, as a failed run has no values[0] to move from.
    if (!run) return std::move(run).failure();
    out.hidden = std::move(read.values[0]);
    // Takes the pairs at 1 and 2, then 3 and 4, matching the request order. Without a key-value
    // export there is one value and the loop does not run.
    for (std::size_t i = 1; i + 1 < read.values.size(); i += 2) out.layer_kv.emplace_back(std::move(read.values[i]), std::move(read.values[i + 1]));
    return out;
}

}  // namespace vestral::models::qwen_decoder
