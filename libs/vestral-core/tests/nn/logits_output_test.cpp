// A graph's logits or their device top-1 as its allocated output: uploads work right after it, the
// first of equal logits is picked, and a refused argmax keeps its own label.
#include "ggml_runtime/device_top1.h"
#include "nn/logits_output.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

constexpr LogitsOutputLabels kLabels{"t_top1", "t_output", "t_prepare"};

TEST(LogitsOutput, TheLogitsOrTheirTop1AreReadAfterUploadsIntoTheAllocatedGraph) {
    const std::vector<float> values{1.0f, 5.0f, 2.0f, 5.0f};
    for (bool top1 : {false, true}) {
        GgmlGraphRunner runner = cpu_runner();
        auto started = start_graph(runner);
        ASSERT_TRUE(started) << started.error();
        GraphBuilder b(*started);
        ggml_tensor* logits = b.new_input(GGML_TYPE_F32, {4}, "logits", "new_logits");
        ggml_tensor* out = allocated_logits_output(b, b.scale(logits, 2.0f, "double"), top1, kLabels);
        b.upload_f32(logits, values, "logits", "upload_logits");
        ASSERT_TRUE(b.status()) << b.status().error().label;
        auto read = read_device_top1_token(*started, out, top1, 4);
        ASSERT_TRUE(read) << read.error().to_string();
        if (top1) EXPECT_EQ(read->top1, std::optional<std::uint32_t>{1});
        else EXPECT_EQ(read->logits, (std::vector<float>{2.0f, 10.0f, 4.0f, 10.0f}));
    }
}

TEST(LogitsOutput, ARefusedArgmaxKeepsItsLabel) {
    GgmlGraphRunner runner = cpu_runner();
    auto started = start_graph(runner);
    ASSERT_TRUE(started) << started.error();
    GraphBuilder b(*started);
    ggml_tensor* ids = b.new_input(GGML_TYPE_I32, {4}, "ids", "new_ids");
    allocated_logits_output(b, ids, true, kLabels);
    ASSERT_FALSE(b.status());
    EXPECT_EQ(std::string(b.status().error().label), "t_top1");
}

}  // namespace
}  // namespace vestral::nn
