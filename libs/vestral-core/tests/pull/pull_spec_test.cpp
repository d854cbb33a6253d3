/*
 * Checks how a pull reference splits into a model id and an optional quant, and how quant names
 * are normalized, ranked and compared. Both tests walk a table of inputs, with refusals compared
 * by their full text.
 */
#include "pull/pull_spec.h"

#include <gtest/gtest.h>

namespace vestral::pull {
namespace {

TEST(PullReference, ParsesAndRefuses) {
    struct Row {
        std::string input;
        std::optional<PullReference> expected;
        std::string error;  // text of the refusal when expected is empty
    };
    // Spaces are trimmed around the input and around both parts. A missing quant is nullopt, but
    // an empty one after a colon is refused, as is a second colon. The refusal quotes the trimmed
    // input, "  :q8 " as ':q8', except that an input of spaces alone is quoted as given.
    const Row rows[] = {
        {"  qwen3-asr-0.6b :  q8  ", PullReference{"qwen3-asr-0.6b", "q8"}, ""},
        {"xasr-zh-en", PullReference{"xasr-zh-en", std::nullopt}, ""},
        {"a:b:c", std::nullopt, "Invalid pull reference 'a:b:c'. Use <id> or <id>:<quant>, for example moonshine-tiny:q8."},
        {"a:b:", std::nullopt, "Invalid pull reference 'a:b:'. Use <id> or <id>:<quant>, for example moonshine-tiny:q8."},
        {":q8", std::nullopt, "Invalid pull reference ':q8'. Use <id> or <id>:<quant>, for example moonshine-tiny:q8."},
        {"whisper:", std::nullopt, "Invalid pull reference 'whisper:'. Use <id> or <id>:<quant>, for example moonshine-tiny:q8."},
        {"   ", std::nullopt, "Invalid pull reference '   '. Use <id> or <id>:<quant>, for example moonshine-tiny:q8."},
        {"  :q8 ", std::nullopt, "Invalid pull reference ':q8'. Use <id> or <id>:<quant>, for example moonshine-tiny:q8."},
    };
    for (const auto& row : rows) {
        auto got = parse_pull_reference(row.input);
        if (row.expected) {
            // Must stop here on failure, because the next lines dereference the result.
            ASSERT_TRUE(got) << row.input;
            EXPECT_EQ(got->model, row.expected->model);
            EXPECT_EQ(got->quant, row.expected->quant);
        } else {
            ASSERT_FALSE(got) << row.input;
            EXPECT_EQ(got.error().to_string(), row.error);
        }
    }
}

TEST(QuantNames, NormalizeAndRank) {
    // Matching is case-sensitive: "q8" becomes "q8_0" with rank 2, while "Q8" stays unchanged with
    // rank 0. Rank 0 is also that of "q3", so it does not mark a name as unknown.
    struct Row {
        const char* name;
        const char* normalized;
        int rank;
    } rows[] = {{" q4_k_m ", "q4_k", 1}, {"q3", "q3_k", 0},  {"f32", "f32", 4},   {"Q8", "Q8", 0},
                {"q8", "q8_0", 2},       {"fp16", "fp16", 3}, {"q4km", "q4_k", 1}, {"bf16", "bf16", 0}};
    for (const auto& row : rows) {
        EXPECT_EQ(normalize_quant_name(row.name), row.normalized) << row.name;
        EXPECT_EQ(quant_quality_rank(row.name), row.rank) << row.name;
    }
    EXPECT_TRUE(same_quant("q4km", "q4_k"));
    EXPECT_FALSE(same_quant("Q8", "q8_0"));
}

}  // namespace
}  // namespace vestral::pull
