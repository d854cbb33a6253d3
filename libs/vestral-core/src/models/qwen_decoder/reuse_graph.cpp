#include "models/qwen_decoder/reuse_graph.h"

#include <chrono>
#include <cstring>

#include "common/half_float.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_memory.h"
#include "nn/masks.h"

namespace vestral::models::qwen_decoder {

using namespace ggml_runtime;

namespace {

constexpr std::uint64_t kReuseGraphNodes = 4096;

std::unexpected<GgmlCpuGraphError> reuse_refused(const char* reason) { return std::unexpected(graph_error::unsupported(reason)); }

CheckedTensor reuse_input(RunnerGraph& g, ggml_type type, std::uint64_t ne0, std::uint64_t ne1, std::uint64_t ne2, const char* name) {
    auto t = runner_new_tensor_4d(g, type, ne0, ne1, ne2, 1, name);
    if (t) ggml_set_input(t->tensor);
    return t;
}

#define VESTRAL_REUSE_TRY(var, expr) \
    auto var = (expr);               \
    if (!var) return std::unexpected(std::move(var.error()))

}  // namespace

std::expected<void, GgmlCpuGraphError> build_whole_decoder_reuse_graph(QwenDecoderRuntime& rt, std::uint64_t span, float rope_base) {
    if (span == 0) return reuse_refused("whole-decoder reuse graph span must be positive");
    VESTRAL_REUSE_TRY(rope, nn::llm_rope_params(rt.geometry.head_dim, span, rope_base));
    rt.reuse_graph.reset();
    const auto& geo = rt.geometry;
    VESTRAL_REUSE_TRY(planes, nn::build_resident_kv_cache(rt.runner, geo.n_layers, geo.head_dim, span, geo.n_kv_heads, 1,
                                                          "qwen_llm_resident_kv", rt.host_kv_element_type, rt.resident_kv_element_type));
    const std::uint64_t nodes = std::max(kReuseGraphNodes, rt.runner.node_capacity);
    VESTRAL_REUSE_TRY(session, open_persistent_graph_context(rt.runner, graph_context_bytes(nodes), nodes, false));
    RunnerGraph& g = session->graph();
    VESTRAL_REUSE_TRY(hidden, reuse_input(g, GGML_TYPE_F32, geo.d_model, 1, 1, "qwen_llm_reuse_hidden"));
    VESTRAL_REUSE_TRY(row_index, reuse_input(g, GGML_TYPE_I32, 1, 1, 1, "qwen_llm_reuse_row_index"));
    VESTRAL_REUSE_TRY(position, reuse_input(g, GGML_TYPE_I32, 1, 1, 1, "qwen_llm_reuse_position"));
    VESTRAL_REUSE_TRY(mask, reuse_input(g, GGML_TYPE_F16, span, 1, 1, "qwen_llm_reuse_self_mask"));
    std::vector<nn::LlmKvPair> resident;
    for (const nn::ResidentKvLayer& layer : planes->layers) resident.push_back({layer.key, layer.value});
    nn::LlmDecoderLayerSpec spec;
    spec.d_model = geo.d_model;
    spec.head_dim = geo.head_dim;
    spec.n_heads = geo.n_heads;
    spec.n_kv_heads = geo.n_kv_heads;
    spec.q_width = rt.q_width;
    spec.k_width = spec.v_width = rt.kv_width;
    spec.token_count = 1;
    spec.n_seq = 1;
    spec.rope = *rope;
    spec.rms_eps = rt.rms_epsilon;
    spec.host_kv_type = rt.host_kv_element_type;
    spec.resident_kv_type = rt.resident_kv_element_type;
    spec.native_gqa = rt.native_gqa_lane;
    spec.flash_f32_precision = rt.flash_f32_precision;
    const nn::LlmDecoderGraphInputs inputs{hidden->tensor, row_index->tensor, position->tensor, "qwen_llm_reuse_key_history",
                                           "qwen_llm_reuse_value_history", mask->tensor, span};
    VESTRAL_REUSE_TRY(stack, nn::build_llm_decoder_layers(g, geo.n_layers, spec, inputs, std::span<const nn::LlmKvPair>(resident), rt.layers));
    if (auto ok = checked_set_output(g, stack->hidden); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = mark_side_effect_root(g, stack->hidden); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = prepare_side_effect_graph(g); !ok) return std::unexpected(std::move(ok.error()));
    rt.reuse_graph = std::make_shared<WholeDecoderReuseGraph>(WholeDecoderReuseGraph{
        std::move(*session), std::move(*planes), hidden->tensor, row_index->tensor, position->tensor, mask->tensor, stack->hidden, span});
    return {};
}

std::expected<void, GgmlCpuGraphError> seed_resident_kv_from_host(QwenDecoderRuntime& rt, const QwenHostKvCache& cache,
                                                                  std::uint64_t prefix) {
    if (!rt.reuse_graph) return reuse_refused("whole-decoder reuse graph is not installed");
    WholeDecoderReuseGraph& reuse = *rt.reuse_graph;
    if (cache.size() != reuse.planes.layers.size()) return reuse_refused("whole-decoder layer/cache count mismatch");
    if (prefix > reuse.fixed_kv_span) return reuse_refused("whole-decoder host KV span does not match planned logical capacity");
    const std::uint64_t hd = rt.geometry.head_dim;
    for (std::size_t i = 0; i < cache.size(); ++i) {
        const QwenHostKvLayer& layer = cache[i];
        if (layer.written_positions < prefix) return reuse_refused("qwen kv-cache upload requested unwritten prefix");
        auto view = qwen_host_kv_layer_storage(layer);
        if (!view) return std::unexpected(graph_error::unsupported(view.error()));
        const ggml_tensor* planes[2] = {reuse.planes.layers[i].key, reuse.planes.layers[i].value};
        for (int p = 0; p < 2; ++p) {
            ggml_tensor* plane = const_cast<ggml_tensor*>(planes[p]);
            const std::uint64_t row_bytes = ggml_row_size(plane->type, static_cast<std::int64_t>(hd));
            for (std::uint64_t h = 0; h < layer.n_kv_heads; ++h) {
                std::vector<std::uint8_t> bytes;
                if (layer.element_type == KvElementType::Q8_0 && plane->type == GGML_TYPE_Q8_0) {
                    const auto src = (p == 0 ? view->q8_keys : view->q8_values).subspan(h * layer.max_positions * row_bytes, prefix * row_bytes);
                    bytes.assign(src.begin(), src.end());
                } else if (layer.element_type == KvElementType::F32 && plane->type == GGML_TYPE_F16) {
                    const auto src = (p == 0 ? view->f32_keys : view->f32_values).subspan(h * layer.max_positions * hd, prefix * hd);
                    bytes.resize(src.size() * 2);
                    for (std::size_t j = 0; j < src.size(); ++j) {
                        const std::uint16_t half = float_to_half(src[j]);
                        std::memcpy(bytes.data() + 2 * j, &half, 2);
                    }
                } else {
                    return reuse_refused("resident KV seed element types do not pair (f32 to f16, q8_0 to q8_0)");
                }
                const std::uint64_t offset = h * reuse.fixed_kv_span * row_bytes;
                if (auto ok = upload_arena_tensor_bytes(plane, bytes.data(), offset, bytes.size(), "qwen_llm_resident_kv_seed", true); !ok) {
                    return ok;
                }
            }
        }
    }
    return {};
}

std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> decode_step_whole_decoder_serial(QwenDecoderRuntime& rt,
                                                                                          std::span<const float> hidden_row,
                                                                                          std::uint64_t position) {
    if (!rt.reuse_graph) return reuse_refused("whole-decoder reuse graph is not installed");
    WholeDecoderReuseGraph& reuse = *rt.reuse_graph;
    RunnerGraph& g = reuse.session.graph();
    if (g.poisoned || g.scheduler_poisoned()) return reuse_refused("whole-decoder reuse graph is poisoned");
    if (hidden_row.size() != rt.geometry.d_model) return reuse_refused("whole-decoder hidden width mismatch");
    if (position >= reuse.fixed_kv_span) return reuse_refused("whole-decoder host KV span does not match planned logical capacity");
    const std::int32_t at = static_cast<std::int32_t>(position);
    if (auto ok = upload_f32_input(g, reuse.hidden_input, hidden_row, "qwen_llm_reuse_hidden"); !ok) return std::unexpected(ok.error());
    if (auto ok = upload_i32_input(g, reuse.row_index, std::span(&at, 1), "qwen_llm_reuse_row_index"); !ok) return std::unexpected(ok.error());
    if (auto ok = upload_i32_input(g, reuse.position, std::span(&at, 1), "qwen_llm_reuse_position"); !ok) return std::unexpected(ok.error());
    const std::uint64_t visible[1] = {position + 1};
    VESTRAL_REUSE_TRY(mask, nn::build_fixed_kv_attention_mask(reuse.fixed_kv_span, visible));
    if (auto ok = upload_f16_input(g, reuse.mask, *mask, "qwen_llm_reuse_self_mask"); !ok) return std::unexpected(ok.error());
    WholeDecoderStepOutput out;
    const auto start = std::chrono::steady_clock::now();
    VESTRAL_REUSE_TRY(hidden, compute_graph_output(g, reuse.hidden_output, rt.geometry.d_model));
    out.compute_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    out.hidden = std::move(hidden->values);
    return out;
}

void release_qwen_decoder_working_set(QwenDecoderRuntime& rt) {
    if (rt.reuse_graph) {
        const RunnerGraph& g = rt.reuse_graph->session.graph();
        if (g.poisoned || g.scheduler_poisoned()) rt.reuse_graph.reset();
    }
    if (rt.runner.step_pool) free_step_buffer(*rt.runner.step_pool);
}

}  // namespace vestral::models::qwen_decoder
