// The decoder layer stack itself: the explicit attention path and the fused projection layouts
// against the split flash form on the tiny pack's weights, then the graph shapes and refusals of
// its building rules on synthetic operands.
#include "decoder_fixture.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "nn/masks.h"

namespace vestral::models::qwen_decoder {
namespace {

using namespace test;
using namespace ggml_runtime;
using ggml_runtime::test::value_of;

// Creates a graph tensor whose unused dims default to 1. The input mark makes the ggml allocator
// treat it as data that is filled from outside and not computed.
ggml_tensor* input(RunnerGraph& g, ggml_type type, std::uint64_t ne0, std::uint64_t ne1 = 1, std::uint64_t ne2 = 1,
                   std::uint64_t ne3 = 1) {
    ggml_tensor* t = value_of(runner_new_tensor_4d(g, type, ne0, ne1, ne2, ne3, "operand")).tensor;
    ggml_set_input(t);
    return t;
}

// Describes one layer call for the given geometry. The span is the number of key/value rows that
// attention can see, history included, so it must be at least the token count.
nn::LlmDecoderLayerSpec spec_of(const QwenDecoderContractGeometry& geo, std::uint64_t tokens, std::uint64_t seqs, std::uint64_t span) {
    nn::LlmDecoderLayerSpec s;
    s.d_model = geo.d_model;
    s.head_dim = geo.head_dim;
    s.n_heads = geo.n_heads;
    s.n_kv_heads = geo.n_kv_heads;
    // The query width is separate from d_model: 4 heads of 32 give 128 on a model width of 64, and
    // with 2 key/value heads keys and values get 64.
    s.q_width = geo.n_heads * geo.head_dim;
    s.k_width = s.v_width = geo.n_kv_heads * geo.head_dim;
    s.token_count = tokens;
    s.n_seq = seqs;
    // The result is dereferenced without a check, so the span has to fit ggml's int; the last
    // check in this file shows the refusal at 2^31.
    s.rope = *nn::llm_rope_params(geo.head_dim, span, kRopeBase);
    // Host storage must suit the spec's resident type, which is f16 unless changed; q8_0 here
    // would be refused.
    s.host_kv_type = KvElementType::F32;
    return s;
}

// One prompt pass of the tiny Qwen2 pack through the stack with the given weights and attention.
std::vector<float> prompt_pass(QwenDecoderRuntime& rt, bool flash,
                               const std::function<std::vector<nn::LlmDecoderLayerWeights>(RunnerGraph&, std::vector<std::pair<ggml_tensor*, std::vector<float>>>&)>& weights) {
    const TinyWeights w = tiny_weights(kQwen2);
    const std::uint64_t d = rt.geometry.d_model;
    RunnerGraph g = std::move(*start_graph(rt.runner));
    std::vector<std::pair<ggml_tensor*, std::vector<float>>> uploads;
    // The callback runs once the graph exists, since it may create weight inputs in it. For those
    // it leaves tensor and values in uploads, to be filled after the stack is built.
    const auto layers = weights(g, uploads);
    ggml_tensor* hidden = input(g, GGML_TYPE_F32, d, kPrompt);
    ggml_tensor* rows = input(g, GGML_TYPE_I32, kPrompt);
    ggml_tensor* positions = input(g, GGML_TYPE_I32, kPrompt);
    ggml_tensor* mask = input(g, GGML_TYPE_F16, kPrompt, kPrompt);
    // One sequence with a span equal to its token count: the prompt fills the planes by itself and
    // there is no history.
    nn::LlmDecoderLayerSpec spec = spec_of(rt.geometry, kPrompt, 1, kPrompt);
    spec.flash_attention = flash;
    auto stack = nn::build_llm_decoder_layers(g, 2, spec, {hidden, rows, positions, "key_history", "value_history", mask, kPrompt},
                                              std::nullopt, layers);
    // The function returns a vector, so ASSERT is not available. The message is built only on
    // failure, because a successful result has no error to print.
    EXPECT_TRUE(stack.has_value()) << (stack ? "" : stack.error().to_string());
    // Marked as an output so that the allocator does not reuse its memory before the values are
    // read.
    EXPECT_TRUE(checked_set_output(g, stack->hidden).has_value());
    std::vector<std::int32_t> index(kPrompt);
    std::vector<std::uint64_t> mask_rows(kPrompt);
    // With an empty history token t has position t and is written to plane row t, so one counting
    // sequence serves as row index, position and mask row.
    for (std::uint64_t t = 0; t < kPrompt; ++t) index[t] = std::int32_t(t), mask_rows[t] = t;
    EXPECT_TRUE(upload_f32_input(g, hidden, w.prompt, "hidden").has_value());
    EXPECT_TRUE(upload_i32_input(g, rows, index, "rows").has_value());
    EXPECT_TRUE(upload_i32_input(g, positions, index, "positions").has_value());
    EXPECT_TRUE(upload_f16_input(g, mask, *nn::build_row_index_kv_attention_mask(kPrompt, kPrompt, 1, mask_rows), "mask").has_value());
    for (auto& [t, values] : uploads) EXPECT_TRUE(upload_f32_input(g, t, values, "weight").has_value());
    // The key and value planes are inputs too and arrive without defined contents. Zeros stand for
    // the empty history, and the pass writes its own rows over them.
    const std::vector<float> zeros(rt.kv_width * kPrompt, 0.0f);
    for (const auto& kv : stack->layer_kv) {
        EXPECT_TRUE(upload_f32_input(g, kv.key, zeros, "key").has_value());
        EXPECT_TRUE(upload_f32_input(g, kv.value, zeros, "value").has_value());
    }
    return value_of(compute_graph_outputs_f32(g, std::vector<OutputRequest>{{stack->hidden, d * kPrompt}})).values[0];
}

TEST(QwenLayerStack, ExplicitAttentionAndFusedLayoutsEqualTheSplitFlashForm) {
    // The last argument keeps q, k and v apart, which makes this runtime the split reference for
    // the other forms.
    QwenDecoderRuntime rt = tiny_runtime(kQwen2, WeightType::F32, KvElementType::F32, false);
    const TinyWeights w = tiny_weights(kQwen2);
    // Returns the runtime's own tensors and leaves uploads empty, as these weights already hold
    // their data.
    auto as_loaded = [&](RunnerGraph&, auto&) { return rt.layers; };
    const std::vector<float> split_flash = prompt_pass(rt, true, as_loaded);
    EXPECT_LE(relative_to_peak(prompt_pass(rt, false, as_loaded), split_flash), 1e-5);
    // The fused matrices as graph inputs: output rows Q, K, V (or Q, V) in the pack's values.
    for (nn::QkvLayout layout : {nn::QkvLayout::FusedQkv, nn::QkvLayout::FusedQv}) {
        auto fused = [&](RunnerGraph& g, std::vector<std::pair<ggml_tensor*, std::vector<float>>>& uploads) {
            // Starts from a copy of the loaded layers, so norms, biases and feed-forward matrices
            // stay the same and just the projections change.
            std::vector<nn::LlmDecoderLayerWeights> layers = rt.layers;
            for (std::uint64_t i = 0; i < layers.size(); ++i) {
                const QwenLayerNameSet n = qwen2_names(i);
                std::vector<float> values = w.find(n.q_name)->values;
                // Values are row-major with d_model elements to an output row, so appending one
                // matrix to another stacks their output rows. The order must be Q, K, V, as the
                // stack slices the product by those widths.
                if (layout == nn::QkvLayout::FusedQkv) values.insert(values.end(), w.find(n.k_name)->values.begin(), w.find(n.k_name)->values.end());
                values.insert(values.end(), w.find(n.v_name)->values.begin(), w.find(n.v_name)->values.end());
                // The row count follows from the data: query width plus one or two key/value
                // widths. It is read before the values are moved away on the next line.
                ggml_tensor* t = input(g, GGML_TYPE_F32, rt.geometry.d_model, values.size() / rt.geometry.d_model);
                uploads.emplace_back(t, std::move(values));
                layers[i].layout = layout;
                layers[i].projection1 = t;
                // Keys keep their own matrix in the FusedQv layout, so projection2 is cleared only
                // when K is part of the fused tensor. The value matrix is fused in both layouts.
                if (layout == nn::QkvLayout::FusedQkv) layers[i].projection2 = nullptr;
                layers[i].projection3 = nullptr;
            }
            return layers;
        };
        EXPECT_LE(relative_to_peak(prompt_pass(rt, true, fused), split_flash), 1e-5) << int(layout);
    }
}

// Synthetic operands of one layer for graph-shape checks; nothing is computed.
struct Synthetic {
    QwenDecoderContractGeometry geo;
    std::vector<nn::LlmDecoderLayerWeights> layers;
    ggml_tensor *hidden, *rows, *positions, *mask;
};

// Creates just the operands that a split layer without biases, query or key norms and adapters
// needs. None of them gets data, so the graphs built from them can be inspected but not computed.
Synthetic synthetic(RunnerGraph& g, QwenDecoderContractGeometry geo, std::uint64_t tokens, std::uint64_t seqs, std::uint64_t span,
                    std::uint64_t n_layers = 1) {
    const std::uint64_t d = geo.d_model, q = geo.n_heads * geo.head_dim, kv = geo.n_kv_heads * geo.head_dim;
    Synthetic s{geo, {}, nullptr, nullptr, nullptr, nullptr};
    for (std::uint64_t i = 0; i < n_layers; ++i) {
        nn::LlmDecoderLayerWeights w;
        w.attn_norm = input(g, GGML_TYPE_F32, d);
        w.projection1 = input(g, GGML_TYPE_F32, d, q);
        w.projection2 = input(g, GGML_TYPE_F32, d, kv);
        w.projection3 = input(g, GGML_TYPE_F32, d, kv);
        w.output = input(g, GGML_TYPE_F32, q, d);
        w.ffn_norm = input(g, GGML_TYPE_F32, d);
        w.gate = input(g, GGML_TYPE_F32, d, geo.ffn_dim);
        w.up = input(g, GGML_TYPE_F32, d, geo.ffn_dim);
        w.down = input(g, GGML_TYPE_F32, geo.ffn_dim, d);
        s.layers.push_back(w);
    }
    // Hidden rows and positions put the sequences one after another in one dimension, while row
    // indices and mask keep the sequence as a dimension of its own. One token of three sequences
    // gives hidden [64, 3], rows [1, 1, 3] and, for a span of 4, mask [4, 1, 1, 3].
    s.hidden = input(g, GGML_TYPE_F32, d, tokens * seqs);
    s.rows = input(g, GGML_TYPE_I32, tokens, 1, seqs);
    s.positions = input(g, GGML_TYPE_I32, tokens * seqs);
    s.mask = input(g, GGML_TYPE_F16, span, tokens, 1, seqs);
    return s;
}

// Runs the stack on the synthetic operands. The layer count may be lower than the number of layers
// prepared, even 0, but must not exceed it.
std::expected<nn::LlmDecoderLayersOutput, GgmlCpuGraphError> build(RunnerGraph& g, const Synthetic& s, const nn::LlmDecoderLayerSpec& spec,
                                                                   std::uint64_t span, bool with_mask = true, std::uint64_t n_layers = 1) {
    return nn::build_llm_decoder_layers(g, n_layers, spec, {s.hidden, s.rows, s.positions, "k", "v", with_mask ? s.mask : nullptr, span},
                                        std::nullopt, s.layers);
}

// Walks the context's tensors and not a finished graph, so it counts operations as soon as they
// are created, whether or not an output depends on them.
int nodes_of(ggml_context* ctx, ggml_op op) {
    int n = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) n += t->op == op;
    return n;
}

// Gives the first flash attention node in creation order, or null when the explicit path was
// built.
const ggml_tensor* flash_node(ggml_context* ctx) {
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        if (t->op == GGML_OP_FLASH_ATTN_EXT) return t;
    }
    return nullptr;
}

TEST(QwenLayerStack, BuildingRulesShapeTheGraph) {
    auto runner = ggml_runtime::test::cpu_runner();
    const QwenDecoderContractGeometry gqa{1, 64, 16, 8, 32, 32, 16};
    {
        // No layers: the input comes back and nothing is checked.
        RunnerGraph g = ggml_runtime::test::begin(runner);
        Synthetic s = synthetic(g, gqa, 1, 1, 4);
        // Zero tokens and zero sequences would each be refused if a layer were built, so success
        // with this spec shows that the checks are passed over.
        nn::LlmDecoderLayerSpec spec = spec_of(gqa, 0, 0, 4);
        auto out = build(g, s, spec, 4, true, 0);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->hidden, s.hidden);
        EXPECT_TRUE(out->layer_kv.empty());
    }
    for (std::uint64_t seqs : {1u, 2u}) {
        // Repeated key/value heads only for one sequence without the native lane.
        RunnerGraph g = ggml_runtime::test::begin(runner);
        Synthetic s = synthetic(g, gqa, 2, seqs, 4);
        nn::LlmDecoderLayerSpec spec = spec_of(gqa, 2, seqs, 4);
        spec.native_gqa = false;
        ASSERT_TRUE(build(g, s, spec, 4).has_value());
        // Two repeats for one layer: one for the keys and one for the values. With two sequences
        // the switch has no effect and attention broadcasts the 8 key/value heads over the 16
        // query heads.
        EXPECT_EQ(nodes_of(g.context, GGML_OP_REPEAT), seqs == 1 ? 2 : 0) << seqs;
    }
    {
        // One token of three sequences: queries [head_dim, 1, heads, 3]; the exported rows are outputs.
        RunnerGraph g = ggml_runtime::test::begin(runner);
        Synthetic s = synthetic(g, gqa, 1, 3, 4, 2);
        nn::LlmDecoderLayerSpec spec = spec_of(gqa, 1, 3, 4);
        spec.export_layer_kv = true;
        // Counted beforehand, since the graph may already have outputs; the test is about the
        // increase.
        const std::size_t outputs = g.outputs.size();
        auto out = build(g, s, spec, 4, true, 2);
        ASSERT_TRUE(out.has_value());
        const ggml_tensor* flash = flash_node(g.context);
        ASSERT_NE(flash, nullptr);
        // src[0] is the query of a ggml flash attention node. Its dims, fastest first, are head
        // width 32, one token, 16 heads and 3 sequences.
        EXPECT_EQ(std::vector<std::int64_t>(flash->src[0]->ne, flash->src[0]->ne + 4), (std::vector<std::int64_t>{32, 1, 16, 3}));
        // Two layers export a key and a value each, which makes 4 more outputs.
        EXPECT_EQ(g.outputs.size(), outputs + 4);
        EXPECT_EQ(out->layer_new_kv.size(), 2u);
    }
    {
        // With root labels every layer's two plane writes are roots, key first; without, none.
        for (bool rooted : {false, true}) {
            RunnerGraph g = ggml_runtime::test::begin(runner);
            Synthetic s = synthetic(g, gqa, 2, 1, 4, 2);
            nn::LlmDecoderLayerLabels labels;
            if (rooted) labels.k_root = "k_root", labels.v_root = "v_root";
            nn::LlmDecoderLayerSpec spec = spec_of(gqa, 2, 1, 4);
            // The spec keeps a pointer, so the labels are declared in the same scope and outlive
            // the build.
            spec.labels = &labels;
            auto out = build(g, s, spec, 4, true, 2);
            ASSERT_TRUE(out.has_value());
            std::vector<ggml_tensor*> written;  // in building order: layer 0's key and value, then layer 1's
            // A ggml context lists its tensors in the order they were created, which gives the
            // expected order without relying on names.
            for (ggml_tensor* t = ggml_get_first_tensor(g.context); t; t = ggml_get_next_tensor(g.context, t)) {
                if (t->op == GGML_OP_SET_ROWS) written.push_back(t);
            }
            ASSERT_EQ(written.size(), 4u);
            // The comparison covers order as well as number: a missing, doubled or swapped root
            // fails, and so does any root in the unlabelled case.
            EXPECT_EQ(g.side_effect_roots, rooted ? written : std::vector<ggml_tensor*>{}) << rooted;
        }
    }
    const QwenDecoderContractGeometry odd{1, 100, 1, 1, 100, 8, 16};
    for (GraphBackendKind kind : {GraphBackendKind::Cpu, GraphBackendKind::Metal}) {
        // Metal has no flash kernel for head width 100; the explicit path needs the mask.
        RunnerGraph g = ggml_runtime::test::begin(runner);
        // The graph still belongs to a CPU runner. Overwriting the kind is enough, because it
        // steers how the layer is built and nothing is computed here.
        g.backend_kind = kind;
        Synthetic s = synthetic(g, odd, 2, 1, 4);
        auto out = build(g, s, spec_of(odd, 2, 1, 4), 4, false);
        if (kind == GraphBackendKind::Cpu) {
            ASSERT_TRUE(out.has_value());
            ASSERT_NE(flash_node(g.context), nullptr);
            // src[3] is the mask of a flash attention node. Null is accepted there, so a missing
            // mask is an error for the explicit path alone.
            EXPECT_EQ(flash_node(g.context)->src[3], nullptr);
        } else {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().to_string(), nn::test::U("non-flash LLM attention requires an explicit attention mask"));
        }
    }
}

TEST(QwenLayerStack, RefusalsComeBeforeTheLayerIsBuilt) {
    auto runner = ggml_runtime::test::cpu_runner();
    const QwenDecoderContractGeometry geo{1, 64, 4, 2, 32, 32, 16};
    struct Case {
        const char* name;
        std::function<void(nn::LlmDecoderLayerSpec&, nn::LlmDecoderLayerWeights&, RunnerGraph&)> edit;
        const char* text;
        // Set for the one case whose refusal must come before the stack adds any tensor to the
        // graph.
        bool creates_nothing = false;
    };
    const Case cases[] = {
        {"q8_0 host with f16 resident", [](auto& s, auto&, auto&) { s.host_kv_type = KvElementType::Q8_0; },
         "llm decoder KV cache spec is unsupported for this backend/attention mode", true},
        {"no tokens", [](auto& s, auto&, auto&) { s.token_count = 0; }, "llm decoder token_count must be positive"},
        {"no sequences", [](auto& s, auto&, auto&) { s.n_seq = 0; }, "llm decoder n_seq must be positive"},
        {"bad epsilon", [](auto& s, auto&, auto&) { s.rms_eps = 0.0f; }, "ggml_rms_norm epsilon must be finite and positive"},
        {"adapter on a fused layout",
         [](auto&, auto& w, auto& g) {
             w.layout = nn::QkvLayout::FusedQkv;
             // An adapter pair of rank 4 for the keys: 64 inputs down to 4, then up to the key
             // width 2 * 32 = 64. The shapes fit, so the refusal is due to the fused layout.
             w.lora_k = {input(g, GGML_TYPE_F32, 64, 4), input(g, GGML_TYPE_F32, 4, 64)};
         },
         "per-projection QKV LoRA requires split resident weights"},
        {"fused width overflow",
         [](auto& s, auto& w, auto&) {
             w.layout = nn::QkvLayout::FusedQkv;
             // The fused width is the sum of the three widths, so adding the key width of 64 to
             // the largest 64-bit number would wrap around.
             s.q_width = UINT64_MAX;
         },
         "llm fused qkv width overflow"},
        {"fused qv stride",
         [](auto& s, auto& w, auto&) {
             w.layout = nn::QkvLayout::FusedQv;
             // 2^62 plus the value width still fits 64 bits, so the sum passes. Multiplied by the
             // 4 bytes of an f32 it reaches 2^64, and the stride check has to stop it.
             s.q_width = std::uint64_t{1} << 62;
         },
         "llm fused qv stride overflow"},
    };
    for (const Case& c : cases) {
        RunnerGraph g = ggml_runtime::test::begin(runner);
        Synthetic s = synthetic(g, geo, 2, 1, 4);
        nn::LlmDecoderLayerSpec spec = spec_of(geo, 2, 1, 4);
        // The edit comes before the count, because the adapter case creates two tensors of its own
        // that must not be put down to the stack.
        c.edit(spec, s.layers[0], g);
        const int before = ggml_runtime::test::tensor_count(g.context);
        auto out = build(g, s, spec, 4);
        ASSERT_FALSE(out.has_value()) << c.name;
        EXPECT_EQ(out.error().to_string(), nn::test::U(c.text)) << c.name;
        if (c.creates_nothing) {
            // Comparing the context's tensor count shows that the cache types were refused before
            // the stack touched the graph.
            EXPECT_EQ(ggml_runtime::test::tensor_count(g.context), before) << c.name;
        }
    }
    // 2^31 is one more than the largest 32-bit int, 2147483647, so it is the smallest context
    // length that must be refused.
    EXPECT_EQ(nn::llm_rope_params(32, std::uint64_t{1} << 31, kRopeBase).error().to_string(),
              nn::test::U("ggml_rope_ext n_ctx_orig exceeds ggml int boundary"));
}

}  // namespace
}  // namespace vestral::models::qwen_decoder
