// A prefix graph's ids, positions and causal mask uploaded into their inputs, its last logits or
// their top-1 read back, and a failed step named by its label.
#include "nn/prefix_step.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

constexpr PrefixStepLabels kPrefixLabels{{"t_ids", "new_ids", "mark_ids", "upload_ids"},
                                   {"t_pos", "new_pos", "mark_pos", "upload_pos"},
                                   {"t_mask", "new_mask", "mark_mask", "upload_mask"},
                                   "form_mask",
                                   {"t_top1", "t_output", "t_prepare"}};

// The mask's rows picked by the ids spread evenly over their visible keys, those rows picked by the
// positions, and the last one negated: it reads every input, so a swapped or missing upload shows.
ggml_tensor* mask_rows_chain(GraphBuilder& b, const PrefixStepInputs& in, uint64_t n) {
    ggml_tensor* by_id = b.soft_max(b.get_rows(b.reshape_2d(in.mask, n, n, "mask_2d"), in.tokens, "rows_by_id"), "spread");
    ggml_tensor* by_position = b.get_rows(by_id, in.positions, "rows_by_position");
    return b.scale(b.view_1d(by_position, n, (n - 1) * n * sizeof(float), "last_row"), -1.0f, "negate");
}

TEST(PrefixStep, ReadsTheLastLogitsOrTheirTop1FromEveryInput) {
    const std::vector<std::int32_t> ids{2, 1, 0}, positions{2, 0, 1};
    auto formed = build_causal_attention_mask(3, "form_mask");
    ASSERT_TRUE(formed);
    for (bool top1 : {false, true}) {
        for (const SharedMask& mask : {SharedMask{}, *formed}) {
            GgmlGraphRunner runner = cpu_runner();
            auto read = run_prefix_step(runner, kPrefixLabels, ids, positions, mask, top1, 3,
                                        [](GraphBuilder& b, const PrefixStepInputs& in) { return mask_rows_chain(b, in, 3); });
            ASSERT_TRUE(read) << read.error().message;
            // The last position picks id 1's row, which sees keys 0 and 1.
            if (top1) EXPECT_EQ(read->top1, std::optional<std::uint32_t>{2});
            else expect_close(read->logits, {-0.5f, -0.5f, 0.0f}, 1e-6, "last row");
        }
    }
}

TEST(PrefixStep, OneTokenHasNoMaskAndARefusedStepKeepsItsLabel) {
    const std::int32_t id = 0, position = 0;
    GgmlGraphRunner runner = cpu_runner();
    bool masked = true;
    auto read = run_prefix_step(runner, kPrefixLabels, {&id, 1}, {&position, 1}, nullptr, false, 3, [&](GraphBuilder& b, const PrefixStepInputs& in) {
        masked = in.mask != nullptr;
        b.refuse("t_chain", "refused chain");
        return in.tokens;
    });
    EXPECT_FALSE(masked);
    ASSERT_FALSE(read);
    ASSERT_TRUE(read.error().step);
    EXPECT_STREQ(read.error().step->label, "t_chain");
    EXPECT_EQ(read.error().step->error.to_string(), U("refused chain"));
}

}  // namespace
}  // namespace vestral::nn
