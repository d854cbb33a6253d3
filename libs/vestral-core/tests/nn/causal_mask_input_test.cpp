// The causal mask uploaded into a graph's f16 input, and a mask too large to form refused under
// its own label.
#include "nn/causal_mask_input.h"
#include "nn/graph_once.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

TEST(CausalMaskInput, EachQueryRowSoftmaxesOverItsPrefix) {
    GgmlGraphRunner runner = cpu_runner();
    // With equal scores softmax shares the weight evenly among the columns the mask leaves open,
    // so a leaked or lost column changes the whole row.
    const std::vector<float> zeros(9, 0.0f);
    auto computed = compute_graph_once(runner, [&](GraphBuilder& b) {
        ggml_tensor* scores = b.new_input(GGML_TYPE_F32, {3, 3}, "scores", "new_scores");
        ggml_tensor* mask = b.new_input(GGML_TYPE_F16, {3, 3}, "mask", "new_mask");
        GraphOnce io{{b.soft_max_ext(scores, mask, 1.0f, 0.0f, "softmax")}, {{scores, zeros, "scores", "upload_scores"}}};
        // The tensor pointer is captured by value because the callback is returned and runs after
        // this scope has ended.
        io.upload = [mask](GraphBuilder& up) { upload_causal_mask(up, mask, 3, "mask_refused", "mask", "upload_mask"); };
        return io;
    });
    ASSERT_TRUE(computed) << computed.error().to_string("net");
    const std::vector<float> probs = computed->next();
    // Row 0 sees one column, row 1 sees two at 1/2 each, row 2 sees three at 1/3 each.
    const float h = 0.5f, t = 1.0f / 3.0f;
    const std::vector<float> expected{1, 0, 0, h, h, 0, t, t, t};
    ASSERT_EQ(probs.size(), expected.size());
    for (std::size_t i = 0; i < probs.size(); ++i) EXPECT_NEAR(probs[i], expected[i], 1e-6f) << i;
}

TEST(CausalMaskInput, AMaskTooLargeToFormIsRefusedUnderItsLabel) {
    GgmlGraphRunner runner = cpu_runner();
    auto started = start_graph(runner);
    ASSERT_TRUE(started) << started.error();
    GraphBuilder b(*started);
    ggml_tensor* mask = b.new_input(GGML_TYPE_F16, {2, 2}, "mask", "new_mask");
    // A side of 2^32 needs 2^64 elements, one more than a 64-bit count can hold.
    EXPECT_FALSE(upload_causal_mask(b, mask, uint64_t{1} << 32, "mask_refused", "mask", "upload_mask"));
    // The refusal also stays in the builder's status, where the label is read from.
    ASSERT_FALSE(b.status());
    EXPECT_EQ(std::string(b.status().error().label), "mask_refused");
}

}  // namespace
}  // namespace vestral::nn
