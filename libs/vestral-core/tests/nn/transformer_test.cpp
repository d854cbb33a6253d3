// The transformer encoder layer against torch on both attention paths, the path choice, and the
// labels of its refusals, under its own labels and under a table.
#include "nn/transformer.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

// Checks the encoder layer in two ways: by computing it against golden outputs, and by inspecting
// the ops and labels of graphs that are built without being run. Golden tests feed weights, rows
// and masks through Inputs, build several variants into one graph and compute them together, so
// the push order of the outputs decides which golden each is compared with. Refusal and path tests
// use operand tensors, where shape and type are what matters. The op searches walk back from an
// output through its sources to show which attention path was really built.
constexpr const char* kSlots[] = {"attn_norm_weight", "attn_norm_bias", "q_weight",        "q_bias",
                                  "k_weight",         "k_bias",         "v_weight",        "v_bias",
                                  "out_weight",       "out_bias",       "ffn_norm_weight", "ffn_norm_bias",
                                  "ffn_up_weight",    "ffn_up_bias",    "ffn_down_weight", "ffn_down_bias"};

TransformerBlockWeights golden_transformer_weights(Inputs& in, const Goldens& golden) {
    ggml_tensor* t[16];
    // The index links the two lists: kSlots[i] must name the i-th field of
    // TransformerBlockWeights, since the return below fills the struct by position.
    for (size_t i = 0; i < 16; ++i) t[i] = in.add(golden[kSlots[i]]);
    return {t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11], t[12], t[13], t[14], t[15]};
}

// Shapes for a 64-wide block with a 128-wide feed-forward, matching config() below, whose 4 heads
// of 16 also make 64. Tests copy the result and replace single slots.
TransformerBlockWeights operand_weights(OperandContext& op) {
    return {op.f32(64), op.f32(64), op.f32(64, 64), op.f32(64), op.f32(64, 64), op.f32(64), op.f32(64, 64), op.f32(64),
            op.f32(64, 64), op.f32(64), op.f32(64), op.f32(64), op.f32(64, 128), op.f32(128), op.f32(128, 64), op.f32(64)};
}

TransformerBlockConfig config(uint64_t frames, FfnActivation activation, bool flash) {
    return {16, 4, frames, 1e-5f, activation, flash};
}

// Depth-first search over the sources. Unused source slots are null and end a branch, as do
// tensors without sources.
bool has_op(const ggml_tensor* t, ggml_op op) {
    if (t == nullptr) return false;
    if (t->op == op) return true;
    for (const ggml_tensor* s : t->src) {
        if (has_op(s, op)) return true;
    }
    return false;
}

// Same walk as has_op, but returns the first matching node so that its operands can be inspected,
// or null when the graph has none.
const ggml_tensor* find_op(const ggml_tensor* t, ggml_op op) {
    if (t == nullptr || t->op == op) return t;
    for (const ggml_tensor* s : t->src) {
        if (const ggml_tensor* found = find_op(s, op)) return found;
    }
    return nullptr;
}

TEST(TransformerBlock, BothPathsMatchTorchUnderPaddingMasksForEveryActivation) {
    Goldens golden = Goldens::load("transformer.bin");
    const std::pair<FfnActivation, const char*> activations[] = {{FfnActivation::Gelu, "gelu"},
                                                                 {FfnActivation::GeluErf, "gelu_erf"},
                                                                 {FfnActivation::Relu, "relu"},
                                                                 {FfnActivation::Silu, "silu"}};
    for (uint64_t frames : {1u, 7u, 33u}) {
        GgmlGraphRunner runner = cpu_runner();
        RunnerGraph g = begin(runner);
        Inputs in{g};
        // One set of weights serves all eight outputs of this graph; runner, graph and inputs are
        // rebuilt for the next frame count.
        TransformerBlockWeights w = golden_transformer_weights(in, golden);
        const auto T = static_cast<int64_t>(frames);
        ggml_tensor* x = in.add(leading_rows(golden["x"], frames), 64, T);
        // The mask is stored per frame count, for example "mask_7", whereas the input is cut from
        // the leading rows of one longer tensor.
        ggml_tensor* mask = in.add(golden["mask_" + std::to_string(frames)]);
        std::vector<ggml_tensor*> outputs;
        // The path is the outer loop and the activation the inner one, so outputs 0 to 3 are
        // composed and 4 to 7 flash.
        for (bool flash : {false, true}) {
            for (auto [activation, name] : activations) {
                auto out = transformer_block_graph(g, x, mask, config(frames, activation, flash), w);
                ASSERT_TRUE(out) << out.error().label << ": " << out.error().error.to_string();
                // Matching values alone would not reveal a flash request that fell back to the
                // composed path, so the graph is searched for the op itself.
                EXPECT_EQ(has_op(out->tensor, GGML_OP_FLASH_ATTN_EXT), flash);
                outputs.push_back(out->tensor);
            }
        }
        auto values = in.compute(outputs);
        for (size_t i = 0; i < values.size(); ++i) {
            // Index 6, for example, gives 6 % 4 = 2, which is relu, and being at least 4 it is the
            // flash output. Both paths share one golden per activation.
            const std::string expected = "out_" + std::to_string(frames) + "_" + activations[i % 4].second;
            expect_close(values[i], golden[expected].values, 1e-4, expected + (i < 4 ? " composed" : " flash"));
        }
    }
}

// The golden block over its first seven frames, with an all-zero mask.
class TransformerBlockOnSevenFrames : public ::testing::Test {
protected:
    // Members are initialised in declaration order and later ones use earlier ones: the graph
    // needs the runner, the inputs need the graph, and the weights need both the inputs and the
    // goldens. Reordering them would read members that are not yet constructed.
    Goldens golden = Goldens::load("transformer.bin");
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    Inputs in{g};
    TransformerBlockWeights w = golden_transformer_weights(in, golden);
    ggml_tensor* x = in.add(leading_rows(golden["x"], 7), 64, 7);
    // The mask is added to the attention scores, so 7 * 7 zeros leave them unchanged.
    ggml_tensor* zeros = in.add(std::vector<float>(49, 0.0f), 7, 7);
};

TEST_F(TransformerBlockOnSevenFrames, AZeroMaskIsFullSelfAttentionOnBothPaths) {
    auto composed = transformer_block_graph(g, x, zeros, config(7, FfnActivation::Relu, false), w);
    auto flash = transformer_block_graph(g, x, zeros, config(7, FfnActivation::Relu, true), w);
    ASSERT_TRUE(composed && flash);
    auto values = in.compute(std::vector{composed->tensor, flash->tensor});
    // The golden was made without a mask, so agreement shows that passing zeros hides no frame on
    // either path.
    expect_close(values[0], golden["unmasked_7_relu"].values, 1e-4, "composed");
    expect_close(values[1], golden["unmasked_7_relu"].values, 1e-4, "flash");
}

TEST(TransformerBlock, PathChoiceFollowsTheRunner) {
    OperandContext op;
    GgmlGraphRunner runner = cpu_runner();
    struct Case {
        GraphBackendKind kind;
        uint64_t head_dim;
        bool flash;
        bool views;  // flash reads the permuted views without copies
    };
    const Case cases[] = {
        {GraphBackendKind::Cpu, 16, true, false},
        {GraphBackendKind::Cpu, 12, true, false},    // any width on a CPU runner
        {GraphBackendKind::Metal, 16, false, false},  // width the GPU runner refuses: composed
        {GraphBackendKind::Metal, 32, true, true},
    };
    for (const Case& c : cases) {
        RunnerGraph g = begin(runner);
        // Only the recorded kind is changed; the runner stays a CPU one. That is enough because
        // these graphs are built and inspected but not computed.
        g.backend_kind = c.kind;
        // The head count stays at 4, so the block width follows the head width: 12 gives 48 and 32
        // gives 128.
        const uint64_t d = c.head_dim * 4;
        const auto D = static_cast<int64_t>(d);
        TransformerBlockWeights w{op.f32(D), op.f32(D), op.f32(D, D), op.f32(D), op.f32(D, D), op.f32(D),
                                  op.f32(D, D), op.f32(D), op.f32(D, D), op.f32(D), op.f32(D), op.f32(D),
                                  op.f32(D, 2 * D), op.f32(2 * D), op.f32(2 * D, D), op.f32(D)};
        // Flash is requested in every case, so a composed result comes from the builder's own
        // choice.
        TransformerBlockConfig cfg{c.head_dim, 4, 5, 1e-5f, FfnActivation::Gelu, true};
        auto out = transformer_block_graph(g, op.f32(D, 5), op.f32(5, 5), cfg, w);
        ASSERT_TRUE(out) << out.error().label << ": " << out.error().error.to_string();
        const ggml_tensor* attn = find_op(out->tensor, GGML_OP_FLASH_ATTN_EXT);
        EXPECT_EQ(attn != nullptr, c.flash) << c.head_dim;
        if (attn != nullptr) {
            // Sources 0 to 2 of the flash op are query, key and value. A permute there is a view
            // of the projection, a cont is a contiguous copy.
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(attn->src[i]->op, c.views ? GGML_OP_PERMUTE : GGML_OP_CONT) << c.head_dim << " operand " << i;
            }
        }
    }
}

// Every step under a label of its own, the heads left as views under flash, the residual second.
constexpr TransformerBlockLabels kTable{
    {"t_norm", "t_norm_scale", "t_norm_shift"},
    {{{"t_q", "t_q_bias"}, {"t_k", "t_k_bias"}, {"t_v", "t_v_bias"}, {"t_out", "t_out_bias"}}},
    {{{"t_q_reshape", "t_q_permute", "t_q_copy"}, {"t_k_reshape", "t_k_permute", "t_k_copy"}, {"t_v_reshape", "t_v_permute", "t_v_copy"}}},
    {"t_flash", "t_flash_merge",
     {"t_scores", "t_softmax", {"t_v_t", "t_v_t_copy", "t_context", "t_merge_permute", "t_merge_copy", "t_merge"}, "t_scores_copy", nullptr,
      "t_mask"}},
    {"t_ffn_norm", "t_ffn_norm_scale", "t_ffn_norm_shift"},
    {{{"t_up", "t_up_bias"}, {"t_down", "t_down_bias"}}},
    {"t_act", "t_ffn_residual", nullptr},
    true,
    true};

TEST_F(TransformerBlockOnSevenFrames, ALabelTableKeepsTheResultOnBothPaths) {
    std::vector<ggml_tensor*> outputs;
    for (bool flash : {false, true}) {
        // Calling transformer_block through a builder gives access to the label table and the
        // taps, which the transformer_block_graph call further down does not take.
        GraphBuilder b(g);
        TransformerBlockTaps taps;
        ggml_tensor* y = transformer_block(b, x, zeros, config(7, FfnActivation::Relu, flash), w, kTable, &taps);
        ASSERT_TRUE(b.ok()) << flash;
        ASSERT_NE(taps.q, nullptr);
        // The tapped query is the bias add. Its first source is the matrix product, whose second
        // source is the tensor being projected.
        EXPECT_EQ(taps.q->src[0]->src[1], taps.attn_norm) << "the query projects the normed input";
        // The search runs on both paths, but the result is checked under flash alone, as the
        // composed graph has no such node.
        if (const ggml_tensor* attn = find_op(y, GGML_OP_FLASH_ATTN_EXT); flash) {
            ASSERT_NE(attn, nullptr);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(attn->src[i]->op, GGML_OP_PERMUTE) << "operand " << i;
        }
        auto plain = transformer_block_graph(g, x, zeros, config(7, FfnActivation::Relu, flash), w);
        ASSERT_TRUE(plain);
        // Plain goes before labelled in each round, giving composed at 0 and 1 and flash at 2 and
        // 3.
        outputs.insert(outputs.end(), {plain->tensor, y});
    }
    auto values = in.compute(outputs);
    // Compared for exact equality, not within a tolerance: the table may change names, copies and
    // the order of the residual operands, and none of these alters a value, since swapping the
    // operands of an addition gives the same sum.
    EXPECT_EQ(values[0], values[1]) << "composed";
    EXPECT_EQ(values[2], values[3]) << "flash";
}

TEST(TransformerBlock, RefusalsUnderALabelTableCarryItsLabels) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    OperandContext op;
    const TransformerBlockWeights good = operand_weights(op);
    ggml_tensor* x = op.f32(64, 5);
    const std::string lhs = U("ggml_mul_mat lhs.ne0 must equal rhs.ne0");
    const std::string broadcast = U("ggml_add rhs cannot broadcast to lhs shape");
    // The mask may be null, in which case no mask is added; the bad feed-forward bias below is
    // reached that way.
    auto build = [&](const TransformerBlockWeights& w, ggml_tensor* mask) {
        GraphBuilder b(g);
        return b.result(transformer_block(b, x, mask, config(5, FfnActivation::Gelu, false), w, kTable));
    };
    TransformerBlockWeights w = good;
    w.q_weight = op.f32(32, 64);
    expect_refused(build(w, nullptr), "t_q", lhs);
    // Back to the good weights first, or the narrow query weight would be refused before the new
    // fault is reached.
    w = good;
    w.ffn_down_bias = op.f32(7);
    expect_refused(build(w, nullptr), "t_down_bias", broadcast);
    // Five frames give 5 by 5 scores, and a mask 4 wide cannot be repeated to 5.
    expect_refused(build(good, op.f32(4, 5)), "t_mask", broadcast);
}

TEST(TransformerBlock, RefusalsCarryTheirStepLabels) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    OperandContext op;
    const TransformerBlockWeights good = operand_weights(op);
    ggml_tensor* x = op.f32(64, 5);
    ggml_tensor* mask = op.f32(5, 5);
    using Slot = ggml_tensor* TransformerBlockWeights::*;
    // A case replaces one weight slot, or leaves the weights alone and varies the mask or path
    // instead.
    struct Case {
        Slot slot;  // replaced by `operand` when set
        ggml_tensor* operand;
        bool flash;
        ggml_tensor* mask;
        const char* label;
        std::string text;
    };
    const std::string lhs = U("ggml_mul_mat lhs.ne0 must equal rhs.ne0");
    const std::string broadcast = U("ggml_add rhs cannot broadcast to lhs shape");
    // Without a table, weight and bias share the label of their projection, so a bad k_bias
    // reports "attn_k". The flash mask with a third dimension of 3 fails because 3 does not divide
    // the 4 heads.
    const Case cases[] = {
        {&TransformerBlockWeights::attn_norm_bias, op.f32(7), false, mask, "attn_norm", broadcast},
        {&TransformerBlockWeights::q_weight, op.f32(32, 64), false, mask, "attn_q", lhs},
        {&TransformerBlockWeights::k_bias, op.f32(7), false, mask, "attn_k", broadcast},
        {&TransformerBlockWeights::v_weight, op.f32(32, 64), false, mask, "attn_v", lhs},
        {nullptr, nullptr, false, op.f32(4, 5), "ggml_add(attn_mask)", broadcast},
        {nullptr, nullptr, true, op.t(GGML_TYPE_I32, 5, 5), "ggml_cast(attn_flash_mask)",
         U("ggml_cast input type is unsupported")},
        {nullptr, nullptr, true, op.f32(5, 5, 3), "ggml_flash_attn_ext(attn)",
         U("ggml_flash_attn_ext mask batch dims are not broadcast-compatible")},
        {&TransformerBlockWeights::out_weight, op.f32(32, 64), false, mask, "attn_out", lhs},
        {&TransformerBlockWeights::ffn_norm_weight, op.f32(7), false, mask, "ffn_norm", U("ggml_mul rhs cannot broadcast to lhs shape")},
        {&TransformerBlockWeights::ffn_up_weight, op.f32(32, 128), true, mask, "ffn_up", lhs},
        {&TransformerBlockWeights::ffn_down_bias, op.f32(7), false, mask, "ffn_down", broadcast},
    };
    for (const Case& c : cases) {
        TransformerBlockWeights w = good;
        // The slot is a pointer to member, so the assignment changes one field of a fresh copy and
        // later cases start from good weights again.
        if (c.slot != nullptr) w.*c.slot = c.operand;
        expect_refused(transformer_block_graph(g, x, c.mask, config(5, FfnActivation::Gelu, c.flash), w), c.label, c.text);
    }
    TransformerBlockWeights narrow = good;
    narrow.out_weight = op.f32(64, 48);
    // Weight and bias are narrowed together so that the output projection succeeds; its 48-wide
    // result then cannot be added to the 64-wide input.
    narrow.out_bias = op.f32(48);
    expect_refused(transformer_block_graph(g, x, mask, config(5, FfnActivation::Gelu, false), narrow),
                   "ggml_add(attn_residual)", broadcast);
    // Heads that do not tile the width fail at the query split.
    const auto split = transformer_block_graph(g, x, mask, {16, 3, 5, 1e-5f, FfnActivation::Gelu, false}, good);
    // Three heads of 16 cover 48 of 64 channels, so over 5 frames the reshape asks for 240
    // elements where the projection has 320.
    expect_refused(split, "ggml_reshape_3d(attn_q)", U("reshape_3d target shape element count mismatch"));
    // Half-precision input is stopped at the layer norm, the first op to read it.
    expect_refused(transformer_block_graph(g, op.t(GGML_TYPE_F16, 64, 5), mask, config(5, FfnActivation::Gelu, false), good),
                   "ggml_norm(layer_norm)", U("ggml_norm input must be f32"));
    // Kept at the end because the flag blocks further ops on this graph, including those of
    // otherwise valid blocks.
    g.allocation_started = true;
    expect_refused(transformer_block_graph(g, x, mask, config(5, FfnActivation::Gelu, true), good),
                   "ggml_norm(layer_norm)",
                   "ggml cpu graph cannot add new tensors or ops after backend allocation has started (ggml_norm)");
}

}  // namespace
}  // namespace vestral::nn
