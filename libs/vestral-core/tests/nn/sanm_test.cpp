// The SAN-M layer against torch with and without the attention residual, on both attention paths,
// and the labels of its refusals.
#include "nn/sanm.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

// Builds SAN-M block graphs on a CPU runner and compares the computed outputs with stored
// reference tensors, then feeds the builder mismatched shapes and checks which step refuses them.
// Golden rows and weights enter through Inputs, sanm_block_graph adds the ops, and one compute
// call per graph returns the values in the order the outputs were listed. The refusal test stops
// at graph building and computes nothing. A Variant ties the name prefix of a golden weight set to
// the input width and kernel length that set needs.
struct Variant {
    const char* name;
    uint64_t in_dim;
    uint64_t kernel;
};

// Looks slots up as "<variant>_<slot>", for example "wide_qkv_weight". The braces fill
// SanmBlockWeights by position, so the order here must follow the order in which that struct
// declares its fields.
SanmBlockWeights golden_weights(Inputs& in, const Goldens& golden, const std::string& v) {
    auto t = [&](const char* slot) { return in.add(golden[v + "_" + slot]); };
    return {t("attn_norm_weight"), t("attn_norm_bias"), t("qkv_weight"),     t("qkv_bias"),
            t("out_weight"),       t("out_bias"),       t("fsmn"),           t("ffn_norm_weight"),
            t("ffn_norm_bias"),    t("ffn_up_weight"),  t("ffn_up_bias"),    t("ffn_down_weight"),
            t("ffn_down_bias")};
}

// The block is 64 wide, split as 4 times 16. Only the input width, frame count, kernel length and
// attention path vary between calls.
SanmBlockConfig config(uint64_t in_dim, uint64_t frames, uint64_t kernel, bool flash) {
    return {64, in_dim, 4, 16, frames, kernel, 1e-5f, flash};
}

TEST(SanmBlock, BothPathsMatchTorchWithAndWithoutTheResidual) {
    Goldens golden = Goldens::load("sanm.bin");
    const GoldenTensor& x_all = golden["x"];
    // "wide" takes 80-wide rows and has no attention residual; "k1" makes the memory a per-channel scale.
    const Variant variants[] = {{"square", 64, 11}, {"wide", 80, 11}, {"k1", 64, 1}};
    // One frame and seven frames are both shorter than the 11-tap kernel, while 33 frames exceed
    // it.
    for (uint64_t frames : {1u, 7u, 33u}) {
        GgmlGraphRunner runner = cpu_runner();
        RunnerGraph g = begin(runner);
        Inputs in{g};
        std::vector<std::string> names;
        std::vector<ggml_tensor*> outputs;
        for (const Variant& v : variants) {
            std::vector<float> rows;
            for (size_t r = 0; r < frames; ++r) {
                // Golden rows are 80 values apart whatever the variant reads. For "square", row 1
                // is values 80 to 143, and the last 16 of the row are skipped.
                auto row = x_all.values.begin() + static_cast<ptrdiff_t>(r * 80);
                rows.insert(rows.end(), row, row + static_cast<ptrdiff_t>(v.in_dim));
            }
            ggml_tensor* x = in.add(rows, static_cast<int64_t>(v.in_dim), static_cast<int64_t>(frames));
            SanmBlockWeights w = golden_weights(in, golden, v.name);
            // Composed is pushed before flash, so even indexes in names and outputs are composed
            // and odd ones flash; the message at the end of the loop relies on this.
            for (bool flash : {false, true}) {
                auto out = sanm_block_graph(g, x, config(v.in_dim, frames, v.kernel, flash), w);
                ASSERT_TRUE(out) << out.error().label << ": " << out.error().error.to_string();
                // The name leaves out the path, so both paths are held to the same golden tensor,
                // such as "out_wide_7".
                names.push_back(std::string("out_") + v.name + "_" + std::to_string(frames));
                outputs.push_back(out->tensor);
            }
        }
        auto values = in.compute(outputs);
        for (size_t i = 0; i < values.size(); ++i) {
            expect_close(values[i], golden[names[i]].values, 1e-4, names[i] + (i % 2 ? " flash" : " composed"));
        }
    }
}

TEST(SanmBlock, RefusalsCarryTheirStepLabels) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    OperandContext op;
    // Widths are listed input first: qkv maps 64 to 192, which is three windows of 64, and the
    // feed-forward goes 64 to 128 and back.
    const SanmBlockWeights base{op.f32(64),      op.f32(64),     op.f32(64, 192), op.f32(192), op.f32(64, 64),
                                op.f32(64),      op.f32(11, 64), op.f32(64),      op.f32(64),  op.f32(64, 128),
                                op.f32(128),     op.f32(128, 64), op.f32(64)};
    ggml_tensor* x = op.f32(64, 5);
    // The unmodified weights must build, otherwise the refusals below could come from something
    // other than the replaced slot.
    ASSERT_TRUE(sanm_block_graph(g, x, config(64, 5, 11, false), base));
    const std::string lhs = U("ggml_mul_mat lhs.ne0 must equal rhs.ne0");
    const std::string broadcast = U("ggml_add rhs cannot broadcast to lhs shape");
    // Each operand misses by shape alone. The 10 by 64 kernel, for instance, holds 640 elements
    // where the reshape for 11 taps needs 704.
    const SlotRefusal<SanmBlockWeights> cases[] = {
        {&SanmBlockWeights::attn_norm_bias, op.f32(7), "sanm_attn_norm", broadcast},
        {&SanmBlockWeights::qkv_weight, op.f32(32, 192), "ggml_mul_mat(sanm_qkv)", lhs},
        {&SanmBlockWeights::qkv_bias, op.f32(7), "ggml_add(sanm_qkv_bias)", broadcast},
        {&SanmBlockWeights::fsmn_kernel, op.f32(10, 64), "ggml_reshape_4d(sanm_fsmn_weight)",
         U("tensor shape element count mismatch")},
        {&SanmBlockWeights::out_weight, op.f32(32, 64), "ggml_mul_mat(sanm_attn_out)", lhs},
        {&SanmBlockWeights::out_bias, op.f32(7), "ggml_add(sanm_attn_out_bias)", broadcast},
        {&SanmBlockWeights::ffn_norm_weight, op.f32(7), "sanm_ffn_norm", U("ggml_mul rhs cannot broadcast to lhs shape")},
        {&SanmBlockWeights::ffn_up_weight, op.f32(32, 128), "ggml_mul_mat(sanm_ffn_up)", lhs},
        {&SanmBlockWeights::ffn_down_bias, op.f32(7), "ggml_add(sanm_ffn_down_bias)", broadcast},
    };
    expect_slot_refusals(base, cases,
                         [&](const SanmBlockWeights& w) { return sanm_block_graph(g, x, config(64, 5, 11, false), w); });
    // A qkv projection narrower than three windows runs a view past its end: over several frames
    // already the q window (its row stride is three windows), over one frame the v window.
    SanmBlockWeights narrow = base;
    narrow.qkv_weight = op.f32(64, 160);
    // The bias shrinks with the weight; a 192-wide bias would be refused at its own add before any
    // window is taken.
    narrow.qkv_bias = op.f32(160);
    auto past = sanm_block_graph(g, x, config(64, 5, 11, false), narrow);
    ASSERT_FALSE(past);
    // With 5 frames the last q row starts at 4 * 192 = 768 and ends at 832, past the 5 * 160 = 800
    // elements present.
    EXPECT_STREQ(past.error().label, "ggml_view_3d(sanm_q)");
    past = sanm_block_graph(g, op.f32(64, 1), config(64, 1, 11, false), narrow);
    ASSERT_FALSE(past);
    // In a single frame q and k end at 64 and 128, inside the 160 elements, but v would need 128
    // to 192.
    EXPECT_STREQ(past.error().label, "ggml_view_2d(sanm_v)");
    // With the residual a wider input cannot be added back.
    SanmBlockWeights wide = base;
    wide.attn_norm_weight = op.f32(80);
    wide.attn_norm_bias = op.f32(80);
    // Norm and projection accept 80-wide rows, so the attention itself builds and the first
    // mismatch is its 64-wide output meeting the 80-wide input.
    wide.qkv_weight = op.f32(80, 192);
    expect_refused(sanm_block_graph(g, op.f32(80, 5), config(64, 5, 11, false), wide), "ggml_add(sanm_attn_residual)",
                   broadcast);
    EXPECT_TRUE(sanm_block_graph(g, op.f32(80, 5), config(80, 5, 11, false), wide)) << "no residual when widths differ";
    // This has to stay last, since the graph takes no new ops once the flag is set. The layer norm
    // is named because it is the first op the block adds.
    g.allocation_started = true;
    expect_refused(sanm_block_graph(g, x, config(64, 5, 11, true), base), "ggml_norm(layer_norm)",
                   "ggml cpu graph cannot add new tensors or ops after backend allocation has started (ggml_norm)");
}

}  // namespace
}  // namespace vestral::nn
