// The conformer layer's seven taps against torch, fused against decomposed relative attention, and
// the labels of its refusals.
#include "nn/conformer.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

// Same order as the list in taps(), since results are matched to names by index. A golden is named
// by tap and frame count, such as conv_dw_7.
constexpr const char* kTaps[] = {"output", "after_ff1", "after_attention", "conv_glu", "conv_dw", "after_conv", "after_ff2"};

// Width 64 as 4 heads of 16, with a depthwise kernel of 9.
ConformerBlockConfig config(uint64_t frames) { return relative_shift_block_config(64, 4, 16, frames, 9); }

std::vector<ggml_tensor*> taps(const ConformerBlockOutputs& o) {
    return {o.output, o.after_ff1, o.after_attention, o.conv_glu, o.conv_dw, o.after_conv, o.after_ff2};
}

ConformerBlockWeights golden_weights(Inputs& in, const Goldens& golden) {
    auto t = [&](const char* name) { return in.add(golden[name]); };
    // The reshaped slots go in flat, as a pack may store them.
    auto flat = [&](const char* name) {
        // Only the shape is dropped; the values keep their stored order, which the block's own
        // reshape relies on.
        const GoldenTensor& g = golden[name];
        return in.add(g.values, static_cast<int64_t>(g.values.size()));
    };
    // The slots are filled by position, so two weights of the same shape could change places and
    // still compile and build. Only the comparison with the goldens would show it.
    return {t("ff1_norm_weight"),  t("ff1_norm_bias"),   t("ff1_up_weight"),     t("ff1_up_bias"),
            t("ff1_down_weight"),  t("ff1_down_bias"),   t("attn_norm_weight"),  t("attn_norm_bias"),
            t("attn_q_weight"),    t("attn_q_bias"),     t("attn_k_weight"),     t("attn_k_bias"),
            t("attn_v_weight"),    t("attn_v_bias"),     t("attn_out_weight"),   t("attn_out_bias"),
            t("attn_pos_weight"),  t("attn_pos_bias_u"), t("attn_pos_bias_v"),   t("conv_norm_weight"),
            t("conv_norm_bias"),   flat("conv_pw1_weight"), t("conv_pw1_bias"),  flat("conv_dw_weight"),
            flat("conv_dw_bias"),  flat("conv_pw2_weight"), t("conv_pw2_bias"),  t("ff2_norm_weight"),
            t("ff2_norm_bias"),    t("ff2_up_weight"),   t("ff2_up_bias"),       t("ff2_down_weight"),
            t("ff2_down_bias"),    t("out_norm_weight"), t("out_norm_bias")};
}

TEST(ConformerBlock, SevenTapsMatchTorchOnTheFusedAndTheDecomposedAttention) {
    Goldens golden = Goldens::load("conformer.bin");
    // One frame, fewer frames than the kernel of 9, and more frames than the kernel.
    for (uint64_t frames : {1u, 7u, 33u}) {
        for (GraphBackendKind kind : {GraphBackendKind::Cpu, GraphBackendKind::Gpu}) {
            // A new runner and graph for each combination, so no tensors carry over from one
            // attention path to the other.
            GgmlGraphRunner runner = cpu_runner();
            RunnerGraph g = begin(runner);
            // A non-CPU runner kind takes the decomposed attention; the CPU still computes it.
            g.backend_kind = kind;
            Inputs in{g};
            ConformerBlockWeights w = golden_weights(in, golden);
            const std::string t = std::to_string(frames);
            // All frame counts use the start of the same golden input, but each has its own
            // position golden and its own expected outputs, because attention and convolution see
            // neighbouring frames.
            ggml_tensor* x = in.add(leading_rows(golden["x"], frames), 64, static_cast<int64_t>(frames));
            auto out = conformer_block_graph(g, x, in.add(golden["pos_" + t]), config(frames), w);
            ASSERT_TRUE(out) << out.error().label << ": " << out.error().error.to_string();
            // All seven taps come out of one computation of the same graph.
            auto values = in.compute(taps(*out));
            for (size_t i = 0; i < std::size(kTaps); ++i) {
                const std::string name = std::string(kTaps[i]) + "_" + t;
                expect_close(values[i], golden[name].values, 1e-4,
                             name + (kind == GraphBackendKind::Cpu ? " fused" : " decomposed"));
            }
        }
    }
}

TEST(ConformerBlock, RefusalsCarryTheirStepLabels) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    // Nothing is computed in this test, so the operands matter for their shapes and types, not
    // their values.
    OperandContext op;
    auto vec = [&](int64_t n = 64) { return op.f32(n); };
    // The input width comes first, as in ggml's ne order, so mat(64, 128) takes 64 features to
    // 128.
    auto mat = [&](int64_t in, int64_t out) { return op.f32(in, out); };
    // The positional order is that of golden_weights. This set must build by itself, or a refusal
    // below could not be put down to the one slot that a case replaces.
    const ConformerBlockWeights base{
        vec(),  vec(), mat(64, 128), vec(128), mat(128, 64), vec(),         vec(),  vec(),  mat(64, 64),
        vec(),  mat(64, 64), vec(),  mat(64, 64), vec(),     mat(64, 64),   vec(),  mat(64, 64),
        op.f32(16, 4), op.f32(16, 4), vec(), vec(),          op.f32(128, 64), vec(128), op.f32(9 * 64),
        vec(),  op.f32(64 * 64), vec(), vec(), vec(),        mat(64, 128),  vec(128), mat(128, 64), vec(),
        vec(),  vec()};
    ggml_tensor* x = op.f32(64, 5);
    // Five frames have 2 * 5 - 1 = 9 relative offsets, from -4 to 4.
    ggml_tensor* p = op.f32(64, 9);
    ASSERT_TRUE(conformer_block_graph(g, x, p, config(5), base)) << "pos biases as [head_dim, heads]";
    const std::string lhs = U("ggml_mul_mat lhs.ne0 must equal rhs.ne0");
    const std::string broadcast = U("ggml_add rhs cannot broadcast to lhs shape");
    const std::string count = U("tensor shape element count mismatch");
    // Each row swaps one slot and names the step that notices. A bias of 7 divides neither 64 nor
    // 128, so it cannot broadcast. A position bias of 60 is not 16 * 4 = 64 elements, and a
    // depthwise kernel of 8 * 64 = 512 is not 9 * 64 = 576. The 64 by 48 output weight passes its
    // multiplication and is caught one step later, when the bias of 64 meets a result of width 48.
    const SlotRefusal<ConformerBlockWeights> cases[] = {
        {&ConformerBlockWeights::ff1_norm_bias, vec(7), "ff1_norm", broadcast},
        {&ConformerBlockWeights::ff1_up_weight, mat(32, 128), "ggml_mul_mat(ff1_up)", lhs},
        {&ConformerBlockWeights::ff1_down_bias, vec(7), "ggml_add(ff1_down_bias)", broadcast},
        {&ConformerBlockWeights::attn_norm_bias, vec(7), "attn_norm", broadcast},
        {&ConformerBlockWeights::attn_q_weight, mat(32, 64), "ggml_mul_mat(attn_q)", lhs},
        {&ConformerBlockWeights::attn_k_bias, vec(7), "ggml_add(attn_k_bias)", broadcast},
        {&ConformerBlockWeights::attn_v_weight, mat(32, 64), "ggml_mul_mat(attn_v)", lhs},
        {&ConformerBlockWeights::attn_pos_weight, mat(32, 64), "ggml_mul_mat(attn_pos)", lhs},
        {&ConformerBlockWeights::attn_pos_bias_u, vec(60), "ggml_reshape_1d(attn_pos_bias_u)", count},
        {&ConformerBlockWeights::attn_pos_bias_v, vec(60), "ggml_reshape_1d(attn_pos_bias_v)", count},
        {&ConformerBlockWeights::attn_out_weight, mat(32, 64), "ggml_mul_mat(attn_out)", lhs},
        {&ConformerBlockWeights::attn_out_weight, mat(64, 48), "ggml_add(attn_out_bias)", broadcast},
        {&ConformerBlockWeights::conv_norm_weight, vec(7), "conv_norm", U("ggml_mul rhs cannot broadcast to lhs shape")},
        {&ConformerBlockWeights::conv_pw1_weight, vec(100), "ggml_reshape_2d(conv_pw1_weight)",
         U("reshape_2d target shape element count mismatch")},
        {&ConformerBlockWeights::conv_pw1_bias, vec(7), "ggml_add(conv_pw1_bias)", broadcast},
        {&ConformerBlockWeights::conv_dw_weight, vec(8 * 64), "ggml_reshape_4d(conv_dw_weight)", count},
        {&ConformerBlockWeights::conv_dw_bias, vec(7), "ggml_reshape_4d(conv_dw_bias)", count},
        {&ConformerBlockWeights::conv_pw2_weight, vec(100), "ggml_reshape_2d(conv_pw2_weight)",
         U("reshape_2d target shape element count mismatch")},
        {&ConformerBlockWeights::conv_pw2_bias, vec(7), "ggml_add(conv_pw2_bias)", broadcast},
        {&ConformerBlockWeights::ff2_up_weight, mat(32, 128), "ggml_mul_mat(ff2_up)", lhs},
        {&ConformerBlockWeights::ff2_down_bias, vec(7), "ggml_add(ff2_down_bias)", broadcast},
        {&ConformerBlockWeights::out_norm_bias, vec(7), "out_norm", broadcast},
    };
    expect_slot_refusals(base, cases,
                         [&](const ConformerBlockWeights& w) { return conformer_block_graph(g, x, p, config(5), w); });
    // A frame count that differs from x's frames fails at the first head split.
    expect_refused(conformer_block_graph(g, x, p, config(6), base), "ggml_reshape_3d(attn_q_u)",
                   U("reshape_3d target shape element count mismatch"));
    // Positions of width 32 cannot meet the 64-wide position weight.
    expect_refused(conformer_block_graph(g, x, op.f32(32, 9), config(5), base), "ggml_mul_mat(attn_pos)", lhs);
    // An input that is not f32 is stopped at the layer norm, before it reaches a weight
    // multiplication.
    expect_refused(conformer_block_graph(g, op.t(GGML_TYPE_F16, 64, 5), p, config(5), base), "ggml_norm(layer_norm)",
                   U("ggml_norm input must be f32"));
    // This has to stay last: once the flag is set the graph takes no new operation, so any earlier
    // check would end with this message instead of its own.
    g.allocation_started = true;
    expect_refused(conformer_block_graph(g, x, p, config(5), base), "ggml_norm(layer_norm)",
                   "ggml cpu graph cannot add new tensors or ops after backend allocation has started (ggml_norm)");
}

}  // namespace
}  // namespace vestral::nn
