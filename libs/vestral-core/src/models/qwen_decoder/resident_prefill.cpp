#include "models/qwen_decoder/resident_prefill.h"

#include <algorithm>
#include <chrono>

#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_uploads.h"
#include "ggml_runtime/runner_memory.h"
#include "models/qwen_decoder/device_prompt.h"
#include "models/qwen_decoder/layer_spec.h"
#include "nn/masks.h"

namespace vestral::models::qwen_decoder {

using namespace ggml_runtime;

namespace {

constexpr std::uint64_t kResidentI32Max = 2147483647;

std::unexpected<GgmlCpuGraphError> resident_refused(const char* reason) { return std::unexpected(graph_error::unsupported(reason)); }

#define VESTRAL_RESIDENT_TRY(var, expr) \
    auto var = (expr);                  \
    if (!var) return std::unexpected(std::move(var.error()))

using ResidentClock = std::chrono::steady_clock;
std::uint64_t resident_micros_since(ResidentClock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(ResidentClock::now() - start).count());
}

// Callers see the graph error alone.
constexpr const char* kChunkLabel = "qwen_llm_prefill_resident";


// One chunk's graph on the runner, writing into `reuse`'s planes.
std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> run_resident_chunk(QwenDecoderRuntime& rt, WholeDecoderReuseGraph& reuse,
                                                                            const ResidentPrefillInput& input, std::uint64_t count,
                                                                            std::uint64_t span, const RopeParams& rope,
                                                                            std::span<const std::int32_t> positions,
                                                                            std::span<const std::uint64_t> mask_rows,
                                                                            bool want_final_hidden) {
    const auto build_start = ResidentClock::now();
    const std::uint64_t d = rt.geometry.d_model;
    auto started = start_graph(rt.runner);
    if (!started) return std::unexpected(graph_error::unsupported(started.error()));
    RunnerGraph g = std::move(*started);
    GraphBuilder b(g);
    ggml_tensor* hidden_in = nullptr;
    ggml_tensor* ids_in = nullptr;
    ggml_tensor* audio_in = nullptr;
    ggml_tensor* map_in = nullptr;
    ggml_tensor* layer_input = nullptr;
    std::vector<std::int32_t> ids, map;
    if (input.tokens) {
        for (std::uint32_t id : input.token_ids) {
            if (id > kResidentI32Max) return resident_refused("whole-decoder token prefill token id exceeds i32");
            ids.push_back(static_cast<std::int32_t>(id));
        }
        ids_in = b.new_input(GGML_TYPE_I32, {count, 1, 1, 1}, "qwen_llm_prefill_resident_token_ids", kChunkLabel);
        if (!input.audio_rows.empty()) {
            audio_in = b.new_input(GGML_TYPE_F32, {d, input.audio_rows.size() / d, 1, 1}, "qwen_llm_prefill_resident_audio_rows", kChunkLabel);
            for (std::uint64_t p : input.audio_positions) {
                if (b && p > kResidentI32Max) return resident_refused("whole-decoder token prefill audio index exceeds i32");
            }
            map_in = b.new_input(GGML_TYPE_I32, {count, 1, 1, 1}, "qwen_llm_prefill_resident_row_map", kChunkLabel);
            map = spliced_prompt_row_map(count, input.audio_positions);
        }
        layer_input = gather_spliced_prompt_rows(b, rt.device_token_embedding, ids_in, audio_in, map_in, kChunkLabel);
    } else {
        hidden_in = layer_input = b.new_input(GGML_TYPE_F32, {d, count, 1, 1}, "qwen_llm_prefill_resident_hidden", kChunkLabel);
    }
    ggml_tensor* row_index = b.new_input(GGML_TYPE_I32, {count, 1, 1, 1}, "qwen_llm_prefill_resident_row_index", kChunkLabel);
    ggml_tensor* position = b.new_input(GGML_TYPE_I32, {count, 1, 1, 1}, "qwen_llm_prefill_resident_position", kChunkLabel);
    ggml_tensor* mask = b.new_input(GGML_TYPE_F16, {span, count, 1, 1}, "qwen_llm_prefill_resident_self_mask", kChunkLabel);
    std::vector<nn::LlmKvPair> resident;
    for (const nn::ResidentKvLayer& layer : reuse.planes.layers) resident.push_back({layer.key, layer.value});
    const nn::LlmDecoderGraphInputs inputs{layer_input, row_index, position, "qwen_llm_prefill_resident_key_history",
                                           "qwen_llm_prefill_resident_value_history", mask, span};
    const nn::LlmDecoderLayersOutput stack = nn::build_llm_decoder_layers(
        b, resident.size(), whole_decoder_layer_spec(rt, count, 1, span, rope, false), inputs, std::span<const nn::LlmKvPair>(resident), rt.layers);
    // Intermediate chunks read one value back; their work is the plane writes.
    std::uint64_t offset_bytes = 0;
    if (b && __builtin_mul_overflow((count - 1) * d, std::uint64_t{4}, &offset_bytes)) {
        return resident_refused("whole-decoder resident prefill final hidden offset overflow");
    }
    const std::uint64_t width = want_final_hidden ? d : 1;
    ggml_tensor* view = b.view_1d(stack.hidden, width, want_final_hidden ? offset_bytes : 0, kChunkLabel);
    b.set_output(view, kChunkLabel);
    if (auto ok = b.status(); !ok) return std::unexpected(std::move(ok.error().error));
    InputUploads up(g);
    if (input.tokens) {
        up.i32(ids_in, ids, "qwen_llm_prefill_resident_token_ids");
        if (audio_in != nullptr) {
            up.f32(audio_in, input.audio_rows, "qwen_llm_prefill_resident_audio_rows").i32(map_in, map, "qwen_llm_prefill_resident_row_map");
        }
    } else {
        up.f32(hidden_in, input.hidden, "qwen_llm_prefill_resident_hidden");
    }
    up.i32(row_index, positions, "qwen_llm_prefill_resident_row_index").i32(position, positions, "qwen_llm_prefill_resident_position");
    if (!up.status()) return std::unexpected(up.status().error());
    VESTRAL_RESIDENT_TRY(mask_bits, nn::build_row_index_kv_attention_mask(span, count, 1, mask_rows));
    if (!up.f16(mask, *mask_bits, "qwen_llm_prefill_resident_self_mask").status()) return std::unexpected(up.status().error());
    WholeDecoderStepOutput out;
    out.build_us = resident_micros_since(build_start);
    const auto compute_start = ResidentClock::now();
    VESTRAL_RESIDENT_TRY(values, compute_graph_output(g, view, width));
    out.compute_us = resident_micros_since(compute_start);
    out.hidden = std::move(values->values);
    return out;
}

// Chunks of at most 256 positions from 0; `chunk_input` gives each chunk's input.
std::expected<std::vector<float>, GgmlCpuGraphError> run_chunks(
    QwenDecoderRuntime& rt, std::uint64_t count, std::uint64_t span, float rope_base, const std::function<bool()>& canceled,
    const std::function<std::expected<ResidentPrefillInput, GgmlCpuGraphError>(std::uint64_t start, std::uint64_t end)>& chunk_input) {
    std::vector<float> last;
    for (std::uint64_t start = 0; start < count; start += kQwenPrefillChunkRows) {
        if (canceled && canceled()) return std::unexpected(graph_error::simple(GraphErrorKind::ComputeCanceled));
        const std::uint64_t end = std::min(count, start + kQwenPrefillChunkRows);
        VESTRAL_RESIDENT_TRY(input, chunk_input(start, end));
        VESTRAL_RESIDENT_TRY(step, prefill_whole_decoder_resident_chunk(rt, *input, end - start, start, span, rope_base, end == count));
        last = std::move(step->hidden);
    }
    return last;
}

}  // namespace

std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> prefill_whole_decoder_resident_chunk(
    QwenDecoderRuntime& rt, const ResidentPrefillInput& input, std::uint64_t count, std::uint64_t history_len, std::uint64_t span,
    float rope_base, bool want_final_hidden) {
    const std::uint64_t d = rt.geometry.d_model;
    std::uint64_t end, values;
    if (count == 0) return resident_refused("whole-decoder resident prefill token count must be positive");
    if (__builtin_add_overflow(history_len, count, &end)) return resident_refused("whole-decoder resident prefill position span overflow");
    if (span < end) return resident_refused("whole-decoder resident prefill max-position span is too small");
    if (__builtin_mul_overflow(d, count, &values)) return resident_refused("whole-decoder resident prefill hidden width overflow");
    if (input.tokens) {
        if (input.token_ids.size() != count) return resident_refused("whole-decoder token prefill requires one token-id row per token");
        if (input.audio_rows.size() % d != 0) return resident_refused("whole-decoder token prefill audio row width mismatch");
        if (!audio_positions_valid(input.audio_positions, input.audio_rows.size() / d, count)) {
            return resident_refused("whole-decoder token prefill audio positions are invalid");
        }
        if (rt.device_token_embedding == nullptr) return resident_refused("whole-decoder token prefill requires a device token embedding");
        for (std::uint32_t id : input.token_ids) {
            if (id >= rt.device_token_rows) return resident_refused("whole-decoder token prefill token id exceeds vocabulary");
        }
    } else if (input.hidden.size() != values) {
        return resident_refused("whole-decoder resident prefill hidden width mismatch");
    }
    if (!can_reuse_whole_decoder_graph(rt, 1, span, false)) {
        if (auto ok = build_whole_decoder_batched_reuse_graph(rt, 1, span, rope_base, nullptr, false); !ok) return std::unexpected(ok.error());
    }
    std::vector<std::int32_t> positions;
    std::vector<std::uint64_t> mask_rows;
    for (std::uint64_t t = 0; t < count; ++t) {
        if (history_len + t > kResidentI32Max) return resident_refused("whole-decoder resident prefill cache index exceeds ggml int boundary");
        positions.push_back(static_cast<std::int32_t>(history_len + t));
        mask_rows.push_back(history_len + t);
    }
    VESTRAL_RESIDENT_TRY(rope, nn::llm_rope_params(rt.geometry.head_dim, span, rope_base));
    // The graph stays installed while the chunk writes its planes; a failed run poisons it.
    std::shared_ptr<WholeDecoderReuseGraph> reuse = rt.reuse_graph;
    auto out = run_resident_chunk(rt, *reuse, input, count, span, *rope, positions, mask_rows, want_final_hidden);
    RunnerGraph& decode = reuse->session.graph();
    if (!out) {
        nn::poison_graph_session(decode);
        return out;
    }
    // The chunk's graph took the shared scheduler: the decode graph gets its allocation back now,
    // so a failure shows here and not in the next step.
    if (decode.scheduler && decode.prepared != nullptr && decode.scheduler->allocation_owner != decode.graph_sequence) {
        if (auto ok = allocate_graph_with_scheduler(decode, decode.prepared); !ok) return std::unexpected(std::move(ok.error()));
    }
    return out;
}

std::expected<std::optional<std::vector<float>>, GgmlCpuGraphError> prefill_whole_decoder_tokens(
    QwenDecoderRuntime& rt, std::span<const std::uint32_t> token_ids, std::span<const float> audio_rows,
    std::span<const std::uint64_t> audio_positions, const QwenHostKvCache& host, std::uint64_t planned_capacity, std::uint64_t span,
    float rope_base, const std::function<bool()>& canceled) {
    if (auto ok = check_qwen_host_kv_plan(rt, host, planned_capacity); !ok) return std::unexpected(std::move(ok.error()));
    if (rt.device_token_embedding == nullptr || !qwen_resident_mode(rt)) return std::nullopt;
    const std::uint64_t d = rt.geometry.d_model, count = token_ids.size();
    if (count == 0) return resident_refused("whole-decoder resident token prefill requires at least one token");
    if (audio_rows.size() % d != 0) return resident_refused("whole-decoder resident token prefill audio row width mismatch");
    if (audio_positions.size() != audio_rows.size() / d) return resident_refused("whole-decoder resident token prefill audio position count mismatch");
    if (!audio_positions_valid(audio_positions, audio_positions.size(), count)) {
        return resident_refused("whole-decoder resident token prefill audio positions must be sorted, unique, and in range");
    }
    std::vector<std::uint64_t> chunk_positions;
    auto last = run_chunks(rt, count, span, rope_base, canceled, [&](std::uint64_t start, std::uint64_t end) -> std::expected<ResidentPrefillInput, GgmlCpuGraphError> {
        const auto first = std::lower_bound(audio_positions.begin(), audio_positions.end(), start);
        const auto past = std::lower_bound(first, audio_positions.end(), end);
        const std::uint64_t a = static_cast<std::uint64_t>(first - audio_positions.begin());
        const std::uint64_t b = static_cast<std::uint64_t>(past - audio_positions.begin());
        std::uint64_t from, to;
        if (__builtin_mul_overflow(a, d, &from)) return resident_refused("whole-decoder resident token prefill audio offset overflow");
        if (__builtin_mul_overflow(b, d, &to)) return resident_refused("whole-decoder resident token prefill audio end overflow");
        if (to > audio_rows.size()) return resident_refused("whole-decoder resident token prefill audio slice is invalid");
        chunk_positions.clear();
        for (auto p = first; p != past; ++p) chunk_positions.push_back(*p - start);
        return ResidentPrefillInput{true, {}, token_ids.subspan(start, end - start), audio_rows.subspan(from, to - from), chunk_positions};
    });
    if (!last) return std::unexpected(std::move(last.error()));
    return std::optional<std::vector<float>>(std::move(*last));
}

std::expected<std::optional<std::vector<float>>, GgmlCpuGraphError> prefill_whole_decoder_hidden(
    QwenDecoderRuntime& rt, std::span<const float> hidden, std::uint64_t count, const QwenHostKvCache& host, std::uint64_t planned_capacity,
    std::uint64_t span, float rope_base, const std::function<bool()>& canceled) {
    if (auto ok = check_qwen_host_kv_plan(rt, host, planned_capacity); !ok) return std::unexpected(std::move(ok.error()));
    if (!qwen_resident_mode(rt)) return std::nullopt;
    if (count == 0) return resident_refused("whole-decoder resident prefill token count must be positive");
    const std::uint64_t d = rt.geometry.d_model;
    auto last = run_chunks(rt, count, span, rope_base, canceled, [&](std::uint64_t start, std::uint64_t end) -> std::expected<ResidentPrefillInput, GgmlCpuGraphError> {
        std::uint64_t values;
        if (__builtin_mul_overflow(count, d, &values)) return resident_refused("whole-decoder resident prefill sequence width overflow");
        if (values != hidden.size()) return resident_refused("whole-decoder resident prefill hidden width mismatch");
        return ResidentPrefillInput{false, hidden.subspan(start * d, (end - start) * d), {}, {}, {}};
    });
    if (!last) return std::unexpected(std::move(last.error()));
    return std::optional<std::vector<float>>(std::move(*last));
}

}  // namespace vestral::models::qwen_decoder
