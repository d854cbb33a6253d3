// A prompt graph's causal mask uploaded into its input, and the step a failure is named under.
#include "nn/causal_mask_input.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

TEST(CausalMaskInput, UploadsTheCausalRowsIntoTheInput) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    GraphBuilder b(g);
    ggml_tensor* scores = b.new_input(GGML_TYPE_F32, {3, 3, 1}, "s", "new_s");
    ggml_tensor* mask = b.new_input(GGML_TYPE_F16, {3, 3, 1}, "m", "new_m");
    // Equal scores: each query row spreads evenly over the keys its mask leaves visible.
    ggml_tensor* out = b.soft_max_ext(scores, mask, 1.0f, 0.0f, "softmax");
    b.set_output(out, "out");
    b.upload_f32(scores, std::vector<float>(9, 0.0f), "s", "upload_s");
    upload_causal_mask(b, mask, 3, "form_m", "m", "upload_m");
    ASSERT_TRUE(b.status().has_value());
    const std::vector<float> values = value_of(compute_graph_outputs_f32(g, std::vector<OutputRequest>{{out, 9}})).values[0];
    const float third = 1.0f / 3;
    expect_close(values, {1, 0, 0, 0.5f, 0.5f, 0, third, third, third}, 1e-6, "causal softmax");
}

TEST(CausalMaskInput, AFailureNamesTheFirstFailedStep) {
    struct Case {
        uint64_t input_width, n;
        bool failed_before;
        const char* label;
        std::string text;
    };
    const Case cases[] = {
        {2, uint64_t{1} << 16, false, "form_m", U("nn::decoder shape overflow")},
        {2, 2, true, "earlier", U("refused first")},
        {2, uint64_t{1} << 16, true, "earlier", U("refused first")},
    };
    for (const Case& c : cases) {
        GgmlGraphRunner runner = cpu_runner();
        RunnerGraph g = begin(runner);
        GraphBuilder b(g);
        ggml_tensor* mask = b.new_input(GGML_TYPE_F16, {c.input_width, c.input_width, 1}, "m", "new_m");
        if (c.failed_before) b.refuse("earlier", "refused first");
        upload_causal_mask(b, mask, c.n, "form_m", "m", "upload_m");
        expect_refused(b.status(), c.label, c.text);
    }
    // A mask of another size than its input is refused by the upload.
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    GraphBuilder b(g);
    ggml_tensor* mask = b.new_input(GGML_TYPE_F16, {2, 2, 1}, "m", "new_m");
    upload_causal_mask(b, mask, 3, "form_m", "m", "upload_m");
    ASSERT_FALSE(b.status().has_value());
    EXPECT_STREQ(b.status().error().label, "upload_m");
}

}  // namespace
}  // namespace vestral::nn
