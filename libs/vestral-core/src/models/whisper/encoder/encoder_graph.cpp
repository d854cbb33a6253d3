#include "models/whisper/encoder/encoder_graph.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <variant>

#include "common/env.h"
#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/attention.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/trace_output.h"
#include "models/whisper/runtime/graph_op_errors.h"
#include "models/whisper/runtime/runtime_switches.h"
#include "models/whisper/runtime/trace.h"

namespace vestral::models::whisper {

using namespace ggml_runtime;
using EK = WhisperExecutorError::Kind;

namespace {

std::unexpected<WhisperExecutorError> encoder_failure(std::string message) {
    return std::unexpected(WhisperExecutorError::of(EK::EncoderExecution, std::move(message)));
}
std::unexpected<WhisperExecutorError> op_failure(const char* label, const GgmlCpuGraphError& error) {
    return std::unexpected(whisper_op_failure_error(label, error));
}

using UploadPayload = std::variant<std::vector<float>, std::span<const float>, std::vector<std::uint16_t>,
                                   std::vector<std::uint8_t>>;
struct PendingEncoderUpload {
    ggml_tensor* tensor;
    const char* label;
    UploadPayload payload;
};

using Built = std::expected<ggml_tensor*, WhisperExecutorError>;

struct GraphState {
    RunnerGraph& g;
    const MaterializedEncoderIndex& index;
    const ResidentEncoderWeights* resident;
    std::vector<PendingEncoderUpload> uploads;

    ggml_tensor* resident_tensor(const std::string& name) const {
        if (resident == nullptr) return nullptr;
        auto it = resident->tensors.find(name);
        return it == resident->tensors.end() ? nullptr : it->second;
    }

    std::expected<const MaterializedWhisperTensor*, WhisperExecutorError> lookup(const std::string& name) const {
        auto it = index.find(name);
        if (it == index.end()) {
            return encoder_failure(fmt::format("encoder graph tensor '{}' is missing from materialized encoder weights", name));
        }
        return it->second;
    }

    // A new f32 vector input holding the tensor's last `width` values.
    Built vector_input(const MaterializedWhisperTensor& tensor, std::uint64_t width, const char* label,
                       const char* create_label, const char* input_label) {
        auto values = read_tensor_tail_f32(tensor, width);
        if (!values) return encoder_failure(values.error());
        auto t = runner_new_tensor_1d(g, width, label);
        if (!t) return op_failure(create_label, t.error());
        if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return op_failure(input_label, ok.error());
        ggml_set_input(t->tensor);
        uploads.push_back({t->tensor, label, std::move(*values)});
        return t->tensor;
    }

    Built layer_norm(ggml_tensor* x, const LayerNormBinding& binding) {
        if (binding.weight.dims.empty()) {
            return encoder_failure(fmt::format("norm tensor '{}' is missing dims", binding.weight.name));
        }
        const std::uint64_t width = binding.weight.dims.back();
        auto vector = [&](const std::string& name, const char* label, const char* create, const char* input) -> Built {
            if (ggml_tensor* r = resident_tensor(name)) return r;
            auto tensor = lookup(name);
            if (!tensor) return std::unexpected(tensor.error());
            return vector_input(**tensor, width, label, create, input);
        };
        auto w = vector(binding.weight.name, "encoder_norm_weight", "ggml_new_tensor_1d(norm_weight)", "ggml_set_input(norm_weight)");
        if (!w) return w;
        auto b = vector(binding.bias.name, "encoder_norm_bias", "ggml_new_tensor_1d(norm_bias)", "ggml_set_input(norm_bias)");
        if (!b) return b;
        if (auto ok = require_operand_type(x->type, GGML_TYPE_F32, "ggml_norm input must be f32"); !ok) {
            return op_failure("ggml_norm(layer_norm)", ok.error());
        }
        auto n = checked_norm(g, x, 1e-5f);
        if (!n) return op_failure("ggml_norm(layer_norm)", n.error());
        auto scaled = checked_mul(g, n->tensor, *w);
        if (!scaled) return op_failure("ggml_mul(norm_weight)", scaled.error());
        auto shifted = checked_add(g, scaled->tensor, *b);
        if (!shifted) return op_failure("ggml_add(norm_bias)", shifted.error());
        return shifted->tensor;
    }

    Built linear(ggml_tensor* x, const LinearProjectionBinding& binding) {
        ggml_tensor* w = resident_tensor(binding.name);
        if (w == nullptr) {
            auto tensor = lookup(binding.name);
            if (!tensor) return std::unexpected(tensor.error());
            if (const auto* q = std::get_if<QuantizedTensorBytes>(&(*tensor)->values)) {
                if (binding.transposed) {
                    return encoder_failure(fmt::format("quantized linear projection '{}' requires input-output layout", binding.name));
                }
                auto t = checked_new_weight_tensor_2d(g, binding.input_dim, binding.output_dim,
                                                      static_cast<ggml_type>(q->ggml_type), "encoder_linear_weight");
                if (!t) return op_failure("ggml_new_tensor_2d(linear_weight_quant)", t.error());
                if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return op_failure("ggml_set_input(linear_weight_quant)", ok.error());
                ggml_set_input(t->tensor);
                uploads.push_back({t->tensor, "encoder_linear_weight_quant",
                                   std::vector<std::uint8_t>(q->bytes.begin(), q->bytes.end())});
                w = t->tensor;
            } else {
                auto values = encoder_linear_weight_f16(**tensor, binding);
                if (!values) return encoder_failure(values.error());
                auto t = runner_new_tensor_2d_f16(g, binding.input_dim, binding.output_dim, "encoder_linear_weight");
                if (!t) return op_failure("ggml_new_tensor_2d(linear_weight)", t.error());
                if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return op_failure("ggml_set_input(linear_weight)", ok.error());
                ggml_set_input(t->tensor);
                uploads.push_back({t->tensor, "encoder_linear_weight", std::move(*values)});
                w = t->tensor;
            }
        }
        auto y = checked_mul_mat(g, w, x, false);
        if (!y) return op_failure("ggml_mul_mat(linear)", y.error());
        return y->tensor;
    }

    Built bias(ggml_tensor* x, const MaterializedWhisperTensor& tensor, std::uint64_t width, const char* label) {
        ggml_tensor* b = resident_tensor(tensor.name);
        if (b == nullptr) {
            auto made = vector_input(tensor, width, label, "ggml_new_tensor_1d(linear_bias)", "ggml_set_input(linear_bias)");
            if (!made) return made;
            b = *made;
        }
        auto y = checked_add(g, x, b);
        if (!y) return op_failure("ggml_add(linear_bias)", y.error());
        return y->tensor;
    }

    // [hidden, frames] -> [head_dim, frames, heads], copied unless view_only.
    Built split_heads(ggml_tensor* x, std::uint64_t head_dim, std::uint64_t frames, std::uint64_t heads,
                      const char* label, bool view_only) {
        auto r = checked_reshape_3d(g, x, head_dim, heads, frames);
        if (!r) return op_failure("ggml_reshape_3d(attn_heads)", r.error());
        auto p = checked_permute(g, r->tensor, 0, 2, 1, 3);
        if (!p) return op_failure("ggml_permute(attn_heads)", p.error());
        if (view_only) return p->tensor;
        auto c = checked_cont(g, p->tensor);
        if (!c) return op_failure(label, c.error());
        return c->tensor;
    }

    Built attention(ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, std::uint64_t hidden, std::uint64_t heads,
                    std::uint64_t frames, bool flash) {
        const std::uint64_t head_dim = hidden / heads;
        const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
        // Flash attention reads its operands' rows in place: the heads stay views of the projections.
        auto qh = split_heads(q, head_dim, frames, heads, "attn_q_heads", flash);
        if (!qh) return qh;
        auto kh = split_heads(k, head_dim, frames, heads, "attn_k_heads", flash);
        if (!kh) return kh;
        auto vh = split_heads(v, head_dim, frames, heads, "attn_v_heads", flash);
        if (!vh) return vh;
        if (flash) {
            // Output [head_dim, heads, frames]: already merged once reshaped.
            auto o = checked_flash_attn_ext(g, *qh, *kh, *vh, nullptr, scale, 0.0f, 0.0f, false);
            if (!o) return op_failure("ggml_flash_attn_ext(attn)", o.error());
            auto merged = checked_reshape_2d(g, o->tensor, hidden, frames);
            if (!merged) return op_failure("ggml_reshape_2d(attn_flash_merge)", merged.error());
            return merged->tensor;
        }
        auto s = checked_mul_mat(g, *kh, *qh, false);
        if (!s) return op_failure("ggml_mul_mat(attn_qk)", s.error());
        auto sc = checked_cont(g, s->tensor);
        if (!sc) return op_failure("ggml_cont(attn_qk)", sc.error());
        auto p = checked_soft_max_ext(g, sc->tensor, nullptr, scale, 0.0f);
        if (!p) return op_failure("ggml_soft_max_ext(attn_qk_probs)", p.error());
        auto merged = merge_attention_values(g, *vh, p->tensor, {head_dim, heads, frames},
                                             {"ggml_permute(attn_v_t)", "ggml_cont(attn_v_t)", "ggml_mul_mat(attn_av)",
                                              "ggml_permute(attn_merge)", "ggml_cont(attn_merge)",
                                              "ggml_reshape_2d(attn_merge)"});
        if (!merged) return op_failure(merged.error().label, merged.error().error);
        return merged->tensor;
    }
};

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) { return elapsed_ms(t); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t s;
    return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, WhisperExecutorError> upload_pending_encoder_inputs(
    RunnerGraph& g, const std::vector<PendingEncoderUpload>& uploads) {
    std::uint64_t count = 0, bytes = 0;
    for (const PendingEncoderUpload& u : uploads) {
        UploadResult ok;
        std::uint64_t size = 0;
        if (const auto* f = std::get_if<std::vector<float>>(&u.payload)) {
            ok = upload_f32_input(g, u.tensor, *f, u.label), size = f->size() * 4;
        } else if (const auto* s = std::get_if<std::span<const float>>(&u.payload)) {
            ok = upload_f32_input(g, u.tensor, *s, u.label), size = s->size() * 4;
        } else if (const auto* h = std::get_if<std::vector<std::uint16_t>>(&u.payload)) {
            ok = upload_f16_input(g, u.tensor, *h, u.label), size = h->size() * 2;
        } else {
            const auto& raw = std::get<std::vector<std::uint8_t>>(u.payload);
            ok = upload_input_bytes(g, u.tensor, raw, u.label), size = raw.size();
        }
        if (!ok) {
            return executor_failure(EK::EncoderExecution, fmt::format("could not upload tensor '{}': {}", u.label, ok.error().to_string()),
                                    ok.error());
        }
        count = saturating_add(count, 1);
        bytes = saturating_add(bytes, size);
    }
    return std::pair{count, bytes};
}

}  // namespace

std::expected<std::vector<std::uint16_t>, std::string> encoder_linear_weight_f16(const MaterializedWhisperTensor& tensor,
                                                                               const LinearProjectionBinding& binding) {
    auto values = materialized_linear_to_f16(tensor);
    if (!values) return std::unexpected(values.error());
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(binding.input_dim, binding.output_dim, &product)) {
        return std::unexpected(fmt::format("linear projection '{}' dimensions overflow: {}x{}", binding.name,
                                           binding.input_dim, binding.output_dim));
    }
    if (values->size() != product) {
        return std::unexpected(
            fmt::format("linear projection '{}' has {} values but expected {}", binding.name, values->size(), product));
    }
    if (!binding.transposed) return std::move(*values);
    return transpose_linear_weight_f16(*values, binding.output_dim, binding.input_dim);
}

std::expected<WhisperEncoderOutput, WhisperExecutorError> whisper_encoder_graph(const WhisperEncoderGraphRequest& request,
                                                                                GgmlGraphRunner& runner,
                                                                                const ResidentEncoderWeights* resident) {
    const std::uint64_t heads = request.attention_heads;
    if (heads == 0) return encoder_failure("encoder_attention_heads must be > 0");
    const std::uint64_t hidden = request.plan.hidden_size;
    if (hidden % heads != 0) {
        return encoder_failure(fmt::format("encoder hidden size {} is not divisible by attention heads {}", hidden, heads));
    }
    const std::uint64_t frames = request.plan.frames;
    if (request.hidden_input.size() != frames * hidden) {
        return encoder_failure(fmt::format("encoder hidden input length mismatch: got {}, expected {}",
                                           request.hidden_input.size(), frames * hidden));
    }
    for (float v : request.hidden_input) {
        if (!std::isfinite(v)) return encoder_failure("encoder hidden input contains non-finite values");
    }
    const auto& layers = request.weights.layers;
    if (layers.size() != request.plan.layers.size()) {
        return encoder_failure(fmt::format("encoder weight layer count mismatch: weights={} plan={}", layers.size(),
                                           request.plan.layers.size()));
    }
    const auto build_start = std::chrono::steady_clock::now();
    const MaterializedEncoderIndex index = index_materialized_encoder_weights(request.weights);
    auto started = start_graph(runner);
    if (!started) return encoder_failure(started.error());
    GraphState s{*started, index, resident, {}};
    RunnerGraph& g = *started;

    auto input = runner_new_tensor_2d_f32(g, hidden, frames, "encoder_hidden_input");
    if (!input) return op_failure("ggml_new_tensor_2d(hidden)", input.error());
    if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return op_failure("ggml_set_input(hidden)", ok.error());
    ggml_set_input(input->tensor);
    s.uploads.push_back({input->tensor, "encoder_hidden_input", request.hidden_input});

    const bool probes_on = env_var("VESTRAL_WHISPER_GGML_TRACE_ENCODER_LAYER0").has_value();
    std::vector<std::pair<const char*, ggml_tensor*>> probes;
    const std::uint64_t head_dim = hidden / heads;
    const bool flash = whisper_encoder_flash_attn_switch() && flash_attn_head_dim_supported(g, head_dim);

    ggml_tensor* x = input->tensor;
    for (const EncoderLayerPlan& lp : request.plan.layers) {
        if (lp.layer_index >= layers.size()) return encoder_failure(fmt::format("missing encoder materialized layer {}", lp.layer_index));
        const auto& L = layers[lp.layer_index].tensors;
        const bool layer0 = probes_on && lp.layer_index == 0;
        auto a = s.layer_norm(x, lp.self_attn_layer_norm);
        if (!a) return std::unexpected(a.error());
        if (layer0) probes.emplace_back("layer0_attn_norm", *a);
        auto q = s.linear(*a, lp.q_proj);
        if (!q) return std::unexpected(q.error());
        q = s.bias(*q, L[kEncQueryBias], lp.q_proj.output_dim, "encoder_self_attn_q_bias");
        if (!q) return std::unexpected(q.error());
        if (layer0) probes.emplace_back("layer0_q", *q);
        auto k = s.linear(*a, lp.k_proj);
        if (!k) return std::unexpected(k.error());
        auto v = s.linear(*a, lp.v_proj);
        if (!v) return std::unexpected(v.error());
        v = s.bias(*v, L[kEncValueBias], lp.v_proj.output_dim, "encoder_self_attn_v_bias");
        if (!v) return std::unexpected(v.error());
        auto attn = s.attention(*q, *k, *v, hidden, heads, frames, flash);
        if (!attn) return std::unexpected(attn.error());
        auto o = s.linear(*attn, lp.out_proj);
        if (!o) return std::unexpected(o.error());
        o = s.bias(*o, L[kEncOutBias], lp.out_proj.output_dim, "encoder_self_attn_out_bias");
        if (!o) return std::unexpected(o.error());
        auto x1 = checked_add(g, *o, x);
        if (!x1) return op_failure("ggml_add(attn_residual)", x1.error());
        auto m = s.layer_norm(x1->tensor, lp.final_layer_norm);
        if (!m) return std::unexpected(m.error());
        auto h = s.linear(*m, lp.fc1);
        if (!h) return std::unexpected(h.error());
        h = s.bias(*h, L[kEncFc1Bias], lp.fc1.output_dim, "encoder_mlp_fc1_bias");
        if (!h) return std::unexpected(h.error());
        auto act = checked_gelu(g, *h);
        if (!act) return op_failure("ggml_gelu(mlp_fc1)", act.error());
        h = s.linear(act->tensor, lp.fc2);
        if (!h) return std::unexpected(h.error());
        h = s.bias(*h, L[kEncFc2Bias], lp.fc2.output_dim, "encoder_mlp_fc2_bias");
        if (!h) return std::unexpected(h.error());
        auto x2 = checked_add(g, *h, x1->tensor);
        if (!x2) return op_failure("ggml_add(mlp_residual)", x2.error());
        x = x2->tensor;
    }
    auto y = s.layer_norm(x, request.plan.final_norm);
    if (!y) return std::unexpected(y.error());
    if (auto ok = checked_set_output(g, *y); !ok) return op_failure("ggml_set_output(state)", ok.error());
    const std::uint64_t graph_build_ms = ms_since(build_start);

    const auto alloc_start = std::chrono::steady_clock::now();
    // The runner's allocator places the layers' intermediates, reusing memory that is no longer
    // read; only the outputs (and probes) keep theirs. Inputs are uploaded once placed.
    std::vector<ggml_tensor*> outputs{*y};
    for (const auto& probe : probes) {
        if (auto ok = checked_set_output(g, probe.second); !ok) return op_failure("ggml_set_output(probe)", ok.error());
        outputs.push_back(probe.second);
    }
    if (auto ok = allocate_runner_graph(g, outputs, false); !ok) return op_failure("ggml_prepare_outputs_for_upload", ok.error());
    const std::uint64_t buffer_alloc_ms = ms_since(alloc_start);
    const auto set_start = std::chrono::steady_clock::now();
    auto uploaded = upload_pending_encoder_inputs(g, s.uploads);
    if (!uploaded) return std::unexpected(uploaded.error());
    const std::uint64_t tensor_set_ms = ms_since(set_start);

    for (const auto& [label, tensor] : probes) {
        auto values = compute_graph_output(g, tensor, frames * hidden);
        if (!values) {
            return executor_failure(EK::EncoderExecution, fmt::format("encoder graph probe '{}' compute failed: {}", label, values.error().to_string()),
                                    values.error());
        }
        trace_whisper_stage("encoder_layer0_probe", label, values->values, frames, hidden);
    }
    const auto compute_start = std::chrono::steady_clock::now();
    auto values = compute_graph_output(g, *y, frames * hidden);
    if (!values) {
        return executor_failure(EK::EncoderExecution, fmt::format("encoder graph compute failed: {}", values.error().to_string()),
                                values.error());
    }
    const std::uint64_t compute_ms = ms_since(compute_start);
    if (env_var("VESTRAL_WHISPER_GGML_TRACE")) {
        write_trace_line(fmt::format(
            "vestral_whisper_ggml_trace stage=encoder_graph event=detail status=ok upload_count={} upload_bytes={} "
            "graph_build_ms={} upload_ms={} buffer_alloc_ms={} tensor_set_ms={} compute_ms={} total_ms={}",
            uploaded->first, uploaded->second, graph_build_ms, buffer_alloc_ms + tensor_set_ms, buffer_alloc_ms,
            tensor_set_ms, compute_ms, ms_since(build_start)));
    }
    return WhisperEncoderOutput{std::move(values->values), kWhisperEncoderGraphId, layers.size(), frames, hidden};
}

}  // namespace vestral::models::whisper
