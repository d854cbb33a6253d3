/*
 * Turns a decoder contract and a pack's tensor index into one plan per layer, and counts the bytes
 * such plans retain. A layer is planned in two stages: its obligations are checked against the
 * index and stored in two maps by tensor name, then the layer's fields take their entries out by
 * role. Taking removes an entry, so what stays behind reveals an obligation the layer has no field
 * for. The two quotes add up the same terms, one from finished plans and one from the contract's
 * names, so a new tensor field has to reach both.
 */
#include "models/qwen_decoder/layer_plan.h"

#include <fmt/format.h>

#include <map>
#include <variant>

#include "common/first_failure.h"
#include "registry/tensor_shape_contract.h"

namespace vestral::models::qwen_decoder {

using ggml_runtime::format_dims;

namespace {

// Wraps the three texts as an error that converts to whichever std::expected the caller returns,
// so the checks below can return it directly. Where there are no dims to show, the shape is "[]".
std::unexpected<QwenLlmTensorError> plan_failed(std::string tensor, std::string shape, std::string reason) {
    return std::unexpected(QwenLlmTensorError{std::move(tensor), std::move(shape), std::move(reason)});
}

// The doubled braces print as single ones. This text fills the shape slot of the error when a
// layer's obligations cannot be derived, as no single tensor can be named then.
std::string geometry_debug(const QwenDecoderContractGeometry& g) {
    return fmt::format("QwenDecoderContractGeometry {{ n_layers: {}, d_model: {}, n_heads: {}, n_kv_heads: {}, head_dim: {}, ffn_dim: {}, "
                       "vocab_size: {} }}",
                       g.n_layers, g.d_model, g.n_heads, g.n_kv_heads, g.head_dim, g.ffn_dim, g.vocab_size);
}

// Fills the two maps from one layer's obligations.
std::expected<void, QwenLlmTensorError> plan_obligation(const ggml_runtime::GgufTensorIndex& index, const TensorObligation& o,
                                                        std::map<std::string, QwenProjectionPlan>& projections,
                                                        std::map<std::string, QwenVectorPlan>& vectors) {
    const auto* entry = ggml_runtime::find_gguf_tensor_entry(index, o.tensor);
    if (entry == nullptr) return plan_failed(o.tensor, "[]", "tensor is missing from GGUF tensor index");
    const std::string shape = format_dims(entry->dims);
    // A vector must have exactly one dim: a tensor stored as [1024, 1] fails a length-1024 rule
    // although its element count fits.
    if (const auto* span = std::get_if<registry::VectorLen>(&o.rule)) {
        if (entry->dims.size() != 1 || entry->dims[0] != span->n) {
            return plan_failed(o.tensor, shape, fmt::format("contract requires vector len {} ({})", span->n, o.requirement));
        }
        // Size, offset and type are copied, so the plan keeps no pointer into the index. A second
        // obligation for the same name would replace the first entry instead of failing.
        vectors[o.tensor] = {o.tensor, span->n, entry->size_bytes, entry->offset_bytes, entry->ggml_type};
        return {};
    }
    // Past the vector case, an exact rule of two dims is the one form accepted. This check also
    // makes the reads of dims[0] and dims[1] below valid.
    const auto* exact = std::get_if<registry::ExactDims>(&o.rule);
    if (exact == nullptr || exact->dims.size() != 2) {
        return plan_failed(o.tensor, shape,
                           fmt::format("qwen decoder contract descriptor uses unsupported requirement {}", registry::tensor_shape_rule_debug(o.rule)));
    }
    const std::uint64_t a = exact->dims[0], b = exact->dims[1];
    const std::string expected = format_dims(exact->dims);
    const bool two = entry->dims.size() == 2;
    // The contract order is tested before the swapped one. Under a contract of [1024, 4096],
    // stored dims [1024, 4096] are planned and [4096, 1024] get the re-pack message. A square
    // matrix matches here, since its dims cannot tell the two orders apart.
    if (two && entry->dims[0] == a && entry->dims[1] == b) {
        projections[o.tensor] = {o.tensor, a, b, a, b, entry->size_bytes, entry->offset_bytes, entry->ggml_type, true};
        return {};
    }
    if (two && entry->dims[0] == b && entry->dims[1] == a) {
        return plan_failed(o.tensor, shape,
                           fmt::format("qwen-family projection weights must use the ggml [in, out] dim order (contract ExactDims {}); this pack "
                                       "stores them as [out, in], which indicates it was built by an older importer - re-pack from source "
                                       "with the current build ({})",
                                       expected, o.requirement));
    }
    // What arrives here has another number of dims or sizes that fit neither order, so re-packing
    // is not suggested.
    return plan_failed(o.tensor, shape, fmt::format("contract ExactDims {} not matched ({})", expected, o.requirement));
}

// Moves the plan out and erases its entry. The leftover check in plan_whole_decoder_layers relies
// on that erasing, and a layer that names one tensor for two fields fails at the second take. A
// vector's name asked for as a projection fails here too, because the maps are separate.
template <class Plan>
std::expected<Plan, QwenLlmTensorError> take(std::map<std::string, Plan>& plans, const std::string& name, const char* kind) {
    auto it = plans.find(name);
    if (it == plans.end()) return plan_failed(name, "[]", fmt::format("contract descriptor did not project a {} weight for this name", kind));
    Plan plan = std::move(it->second);
    plans.erase(it);
    return plan;
}

// Adds the bytes of `text` to `total`, refusing an overflow.
void add_text(FirstFailure<std::string>& run, std::uint64_t& total, const std::string& text, const char* label) {
    // The builtin stores the wrapped sum in total even when it reports an overflow, so total has
    // no meaning once that happens. A 20-character name adds 20: no terminator or spare capacity
    // is counted.
    run.refuse_if(__builtin_add_overflow(total, text.size(), &total),
                  [label] { return fmt::format("{} retained system-memory byte sum overflowed", label); });
}

}  // namespace

std::string fmt_qwen_llm_tensor_error(const QwenLlmTensorError& e) {
    return fmt::format("qwen3-asr llm transformer tensor '{}' has invalid shape {}: {}", e.tensor, e.shape, e.reason);
}

std::expected<std::vector<QwenLayerPlan>, QwenLlmTensorError> plan_whole_decoder_layers(const ggml_runtime::GgufTensorIndex& index,
                                                                                       const QwenDecoderContract& c) {
    FirstFailure<QwenLlmTensorError> run;
    std::vector<QwenLayerPlan> plans;
    plans.reserve(c.geometry.n_layers);
    const QwenDecoderOptions options = qwen_decoder_options(c.family);
    for (std::uint64_t i = 0; run && i < c.geometry.n_layers; ++i) {
        const QwenLayerNameSet n = c.layer_names(i);
        // The obligations come with a plain string error, so the second callback turns it into
        // this function's error type, with a bracketed label in place of a tensor name.
        const auto obligations = run.take([&] { return qwen_decoder_layer_obligations(c.geometry, options, n); }, [&](std::string reason) {
            return QwenLlmTensorError{"<decoder layer contract>", geometry_debug(c.geometry), std::move(reason)};
        });
        // The maps start empty for each layer, so an unbound tensor is reported in the layer whose
        // obligations brought it in.
        std::map<std::string, QwenProjectionPlan> projections;
        std::map<std::string, QwenVectorPlan> vectors;
        for (const TensorObligation& o : obligations) run.take([&] { return plan_obligation(index, o, projections, vectors); });
        QwenLayerPlan plan;
        // Generic parameters let one helper serve plain and optional fields, vectors and
        // projections alike. When the take fails, the field stays as it was and the error stays in
        // run.
        const auto bind = [&](auto& field, auto& planned, const std::string& name, const char* kind) {
            if (auto taken = run.value([&] { return take(planned, name, kind); })) field = std::move(*taken);
        };
        bind(plan.attn_norm, vectors, n.attn_norm_name, "vector");
        bind(plan.q, projections, n.q_name, "projection");
        bind(plan.k, projections, n.k_name, "projection");
        bind(plan.v, projections, n.v_name, "projection");
        bind(plan.o, projections, n.o_name, "projection");
        bind(plan.ffn_norm, vectors, n.ffn_norm_name, "vector");
        bind(plan.gate, projections, n.gate_name, "projection");
        bind(plan.up, projections, n.up_name, "projection");
        bind(plan.down, projections, n.down_name, "projection");
        // The query bias name switches the whole group: with it the key and value names are
        // required, without it the three bias fields stay empty.
        if (n.q_bias_name) {
            run.refuse_if(!n.k_bias_name, [] { return QwenLlmTensorError{"<k_bias>", "[]", "qwen decoder options.qkv_bias requires k_bias_name"}; })
                .refuse_if(!n.v_bias_name, [] { return QwenLlmTensorError{"<v_bias>", "[]", "qwen decoder options.qkv_bias requires v_bias_name"}; });
            // The key and value names are dereferenced below, so a refusal just above has to skip
            // this block.
            if (run) {
                bind(plan.q_bias, vectors, *n.q_bias_name, "vector");
                bind(plan.k_bias, vectors, *n.k_bias_name, "vector");
                bind(plan.v_bias, vectors, *n.v_bias_name, "vector");
            }
        }
        // Same pattern as the biases, with a pair instead of three: a query norm name demands a
        // key norm name.
        if (n.q_norm_name) {
            run.refuse_if(!n.k_norm_name, [] { return QwenLlmTensorError{"<k_norm>", "[]", "qwen decoder options.qk_norm requires k_norm_name"}; });
            if (run) {
                bind(plan.q_norm, vectors, *n.q_norm_name, "vector");
                bind(plan.k_norm, vectors, *n.k_norm_name, "vector");
            }
        }
        // A leftover means the obligations and the name set disagree; a key bias obliged without a
        // query bias name would end up here. Names are joined with commas, projections first and
        // sorted within each map, so projections x and y with vector a read "x,y,a".
        run.refuse_if(!projections.empty() || !vectors.empty(), [&] {
            std::string left;
            for (const auto& [name, _] : projections) left += (left.empty() ? "" : ",") + name;
            for (const auto& [name, _] : vectors) left += (left.empty() ? "" : ",") + name;
            return QwenLlmTensorError{left, "[]", "contract descriptors projected weights that the layer plan could not bind"};
        });
        plan.d_model = c.geometry.d_model;
        plan.head_dim = c.geometry.head_dim;
        // A layer is appended once its checks and binds have succeeded, so a partly filled plan
        // stays out of the list.
        if (run) plans.push_back(std::move(plan));
    }
    return std::move(run).result(std::move(plans));
}

std::expected<std::uint64_t, std::string> quote_qwen_layer_plans(const std::vector<QwenLayerPlan>& plans) {
    FirstFailure<std::string> run;
    std::uint64_t total = 0;
    // The record size already includes the five optional plans, as std::optional stores its value
    // inline. What remains to be added is the name text.
    refuse_text_if(run, __builtin_mul_overflow(std::uint64_t{plans.size()}, std::uint64_t{sizeof(QwenLayerPlan)}, &total),
                   "qwen whole-decoder layer plans Vec capacity byte count overflowed");
    for (const QwenLayerPlan& p : plans) {
        for (const QwenVectorPlan* v : {&p.attn_norm, &p.ffn_norm}) add_text(run, total, v->tensor_name, "qwen vector plan tensor name");
        for (const auto* v : {&p.q_norm, &p.k_norm, &p.q_bias, &p.k_bias, &p.v_bias}) {
            if (*v) add_text(run, total, (*v)->tensor_name, "qwen vector plan tensor name");
        }
        for (const QwenProjectionPlan* m : {&p.q, &p.k, &p.v, &p.o, &p.gate, &p.up, &p.down}) {
            add_text(run, total, m->tensor_name, "qwen projection plan tensor name");
        }
    }
    return std::move(run).result(total);
}

std::expected<std::uint64_t, std::string> quote_qwen_decoder_plan_names(const QwenDecoderContract& c) {
    FirstFailure<std::string> run;
    std::uint64_t total = 0;
    refuse_text_if(run, __builtin_mul_overflow(c.geometry.n_layers, std::uint64_t{sizeof(QwenLayerPlan)}, &total),
                   "qwen-family decoder-plan layer quote overflowed");
    const QwenDecoderOptions options = qwen_decoder_options(c.family);
    for (std::uint64_t i = 0; run && i < c.geometry.n_layers; ++i) {
        const QwenLayerNameSet n = c.layer_names(i);
        // The obligations are derived for their error alone and then dropped: a geometry that
        // planning refuses at this step is refused here as well instead of being quoted.
        run.take([&] { return qwen_decoder_layer_obligations(c.geometry, options, n); });
        for (const std::string* name : {&n.attn_norm_name, &n.q_name, &n.k_name, &n.v_name, &n.o_name, &n.ffn_norm_name, &n.gate_name,
                                        &n.up_name, &n.down_name}) {
            add_text(run, total, *name, "qwen-family decoder-plan tensor name");
        }
        for (const auto* name : {&n.q_norm_name, &n.k_norm_name, &n.q_bias_name, &n.k_bias_name, &n.v_bias_name}) {
            if (*name) add_text(run, total, **name, "qwen-family decoder-plan tensor name");
        }
    }
    return std::move(run).result(total);
}

// The second multiplication runs only if the first fitted. 128 × 1024 × 8 gives 1048576, a count
// of elements and not of bytes. An overflow of a × b is refused even when c is zero.
std::expected<std::uint64_t, ggml_runtime::GgmlCpuGraphError> resident_plane_elements(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t n;
    if (__builtin_mul_overflow(a, b, &n) || __builtin_mul_overflow(n, c, &n)) {
        return std::unexpected(ggml_runtime::graph_error::unsupported("batched resident KV slot plane size overflow"));
    }
    return n;
}

}  // namespace vestral::models::qwen_decoder
