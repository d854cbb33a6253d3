// The checks the families share: the FireRed punctuation shape, Cohere's f32 tensors, the budget texts.
#include <gtest/gtest.h>

#include "registry/family_checks.h"

namespace vestral::registry {
namespace {

// The check stops at the first mismatch: the first case has both 24 layers and a width of 1024,
// and its text speaks of the layers alone.
TEST(FamilyChecks, ThePunctuationShapeReportsTheFirstValueThatDiffers) {
    // The fifth value is 7 here and 64 in the cases below, yet this shape passes, so that value is
    // not compared.
    const FireRedPuncGeometry fixed{12, 768, 3072, 12, 7, 21128, 512, 5};
    EXPECT_TRUE(check_firered_punc_fixed_shape(fixed));
    struct Case {
        FireRedPuncGeometry geometry;
        std::string text;
    } cases[] = {
        {{24, 1024, 3072, 12, 64, 21128, 512, 5}, "firered-punc geometry mismatch: layers is 24, expected 12 for chinese-lert-base"},
        {{12, 768, 3072, 12, 64, 21128, 512, 4}, "firered-punc geometry mismatch: label_count is 4, expected 5 for chinese-lert-base"},
        {{12, 768, 3072, 12, 64, 21128, 1024, 5}, "firered-punc geometry mismatch: max_positions is 1024, expected 512 for chinese-lert-base"},
        {{12, 768, 3072, 12, 64, 21129, 512, 5}, "firered-punc geometry mismatch: vocab_size is 21129, expected 21128 for chinese-lert-base"},
    };
    for (const Case& c : cases) {
        auto r = check_firered_punc_fixed_shape(c.geometry);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

// The decision rests on the tensor name alone. attn.pos_bias_u stays in f32 although it does not
// end in ".bias".
TEST(FamilyChecks, CohereKeepsWindowBiasesAndNormsInF32) {
    for (const char* name : {"fe.window", ".bias", "enc.pre.out.bias", "ff1.norm.weight", "attn_ln.weight", "out_norm.weight", "conv.ln.weight",
                             "conv.bn.weight", "attn.pos_bias_u"}) {
        EXPECT_TRUE(cohere_tensor_stays_f32(name)) << name;
    }
    // Near misses: "fe.windows" shows that "fe.window" is no prefix match, "bias" that the dot is
    // required, and the upper-case names that case matters. An empty name is answered with false.
    for (const char* name : {"fe.windows", "fe.mel_fb", "bias", "enc.pre.out.weight", "dec.emb.weight", "", "FF1.NORM.WEIGHT", "ENC.BIAS"}) {
        EXPECT_FALSE(cohere_tensor_stays_f32(name)) << name;
    }
}

// The texts are constant for an error kind, with no step count or limit in them. The lengths, 62
// and 39, follow from the strings, so rewording a text means updating its length too.
TEST(FamilyChecks, BudgetErrorsDisplayTheirKindAlone) {
    EXPECT_EQ(fmt_greedy_decode_budget_error(GreedyDecodeBudgetError::NoGenerationStep), "greedy decode generation budget must contain at least one step");
    EXPECT_EQ(fmt_greedy_decode_budget_error(GreedyDecodeBudgetError::NoGenerationStep).size(), 62u);
    EXPECT_EQ(fmt_greedy_decode_budget_error(GreedyDecodeBudgetError::CachePositionOverflow), "decoder cache position count overflowed");
    EXPECT_EQ(fmt_greedy_decode_budget_error(GreedyDecodeBudgetError::CachePositionOverflow).size(), 39u);
}

}  // namespace
}  // namespace vestral::registry
