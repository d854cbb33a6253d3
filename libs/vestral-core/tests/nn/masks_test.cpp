// Mask values bit for bit and the refusals in check order.
#include "nn/masks.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

// One-letter names let the expected masks below be read as pictures, row by row.
constexpr uint16_t O = kMaskVisible, X = kMaskHidden;

TEST(Masks, CausalRowsSeeTheirPrefix) {
    // The first dereference unwraps the expected, the second reaches the values it holds. Row q
    // shows columns 0 to q and hides the rest.
    EXPECT_EQ(**build_causal_attention_mask(3, "decoder_self_mask"), (std::vector<uint16_t>{O, X, X, O, O, X, O, O, O}));
    EXPECT_EQ(**build_causal_attention_mask(1, "decoder_self_mask"), std::vector<uint16_t>{O});
    // Zero tokens give an empty mask, not a refusal.
    EXPECT_TRUE((*build_causal_attention_mask(0, "decoder_self_mask"))->empty());
    // 2^32 squared is 2^64, which no longer fits 64 bits. 2^16 squared is only 2^32 elements, but
    // at two bytes each that is 2^33 bytes, and it is refused with the same text.
    for (uint64_t n : {uint64_t{1} << 32, uint64_t{1} << 16}) {
        auto refused = build_causal_attention_mask(n, "decoder_self_mask");
        expect_refused(refused, "decoder_self_mask", U("nn::decoder shape overflow"));
    }
}

TEST(Masks, FixedCapacityAndRowIndexValues) {
    // Each sequence gets one row as wide as the capacity, with its token count visible from the
    // left: counts 2 and 4 give OOXX and OOOO. A count of 0 hides the whole row.
    EXPECT_EQ(*build_fixed_kv_attention_mask(4, std::vector<uint64_t>{2, 4}),
              (std::vector<uint16_t>{O, O, X, X, O, O, O, O}));
    EXPECT_EQ(*build_fixed_kv_attention_mask(3, std::vector<uint64_t>{0}), (std::vector<uint16_t>{X, X, X}));
    // These entries are row positions, not counts, so position r shows r + 1 columns: 0 and 1 give
    // OXXX and OOXX. The arguments before them are capacity, queries and sequences.
    EXPECT_EQ(*build_row_index_kv_attention_mask(4, 2, 1, std::vector<uint64_t>{0, 1}),
              (std::vector<uint16_t>{O, X, X, X, O, O, X, X}));
    EXPECT_EQ(*build_row_index_kv_attention_mask(4, 1, 2, std::vector<uint64_t>{3, 1}),
              (std::vector<uint16_t>{O, O, O, O, O, O, X, X}));
}

TEST(Masks, FixedCapacityRefusals) {
    const uint64_t big = uint64_t{1} << 40;
    struct Case {
        std::expected<std::vector<uint16_t>, GgmlCpuGraphError> result;
        const char* text;
    };
    // Several cases break more than one rule and so fix the check order: with zero queries and
    // zero sequences the query count is named, and 2^40 by 2^40 with no entries is an overflow,
    // not a count mismatch.
    const Case cases[] = {
        {build_fixed_kv_attention_mask(4, std::vector<uint64_t>{5}), "fixed KV attention mask token count exceeds max positions"},
        {build_fixed_kv_attention_mask(4, {}), "fixed KV attention mask sequence count must be positive"},
        {build_fixed_kv_attention_mask(uint64_t{1} << 63, std::vector<uint64_t>{1, 1}), "fixed KV attention mask element count overflow"},
        // Fits 64 bits but not one allocation of 2^31 bytes.
        {build_fixed_kv_attention_mask(big, std::vector<uint64_t>{1}), "fixed KV attention mask element count overflow"},
        {build_row_index_kv_attention_mask(4, 1, 1, std::vector<uint64_t>{4}),
         "fixed KV attention mask token count exceeds max positions"},
        {build_row_index_kv_attention_mask(4, 2, 2, std::vector<uint64_t>{0, 1, 2}),
         "fixed KV attention mask row-index count mismatch"},
        {build_row_index_kv_attention_mask(4, 0, 0, {}), "fixed KV attention mask query count must be positive"},
        {build_row_index_kv_attention_mask(4, 1, 0, {}), "fixed KV attention mask sequence count must be positive"},
        {build_row_index_kv_attention_mask(4, uint64_t{1} << 40, uint64_t{1} << 40, {}),
         "fixed KV attention mask element count overflow"},
        {build_row_index_kv_attention_mask(big, 1, 1, std::vector<uint64_t>{0}),
         "fixed KV attention mask element count overflow"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result.has_value()) << c.text;
        EXPECT_EQ(c.result.error().to_string(), U(c.text));
    }
    // Position 3 is the last one valid at capacity 4, next to the refused position 4 above.
    EXPECT_EQ(build_row_index_kv_attention_mask(4, 1, 1, std::vector<uint64_t>{3})->size(), 4u) << "row 3 hides nothing";
}

}  // namespace
}  // namespace vestral::nn
