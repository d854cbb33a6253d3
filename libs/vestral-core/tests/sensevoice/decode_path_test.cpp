/*
 * Checks when a request decodes from the whole logit matrix and when it streams, and how a flat
 * matrix is cut into rows. On the CPU without a bias list, feature rows plus 4 prompt rows, times
 * the vocabulary, may reach 8,388,608 logits; beyond that the path is streamed.
 */
#include <gtest/gtest.h>

#include <limits>

#include "models/sensevoice/decode_path.h"

namespace vestral::models::sensevoice {
namespace {

TEST(SenseVoiceDecodePath, FullLogitsUpToTheCapOnTheCpu) {
    using P = SenseVoiceDecodePath;
    constexpr std::uint64_t kV = 70000;
    constexpr std::uint64_t kMaxFullRows = 8388608 / kV - 4;  // 115
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t features, dim, vocab;
        bool cpu, bias;
        P expected;
    };
    // Leftover values form no row: 116 x 560 + 559 still counts as 116. A bias list or another
    // device keeps the full matrix at any size. Four prompt rows of 2,097,152 pieces hit the limit
    // exactly and pass.
    const Case cases[] = {
        {kMaxFullRows * 560, 560, kV, true, false, P::FullLogits},
        {(kMaxFullRows + 1) * 560, 560, kV, true, false, P::StreamedGreedy},
        {(kMaxFullRows + 1) * 560 + 559, 560, kV, true, false, P::StreamedGreedy},
        {(kMaxFullRows + 1) * 560, 560, kV, true, true, P::FullLogits},
        {(kMaxFullRows + 1) * 560, 560, kV, false, false, P::FullLogits},
        {kMax, 1, 2, true, false, P::StreamedGreedy},  // (rows + 4) overflows
        {kMax / 4, 1, 8, true, false, P::StreamedGreedy},
        {100, 0, 40, true, false, P::FullLogits},  // a zero width counts as one
        {0, 560, 8388608 / 4, true, false, P::FullLogits},
        {0, 560, 8388608 / 4 + 1, true, false, P::StreamedGreedy},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_sensevoice_decode_path(c.features, c.dim, c.vocab, c.cpu, c.bias), c.expected)
            << c.features << " " << c.dim << " " << c.vocab;
    }
}

TEST(SenseVoiceDecodePath, LogitRowsViewTheMatrix) {
    const std::vector<float> logits(12);
    // Each view is an offset and a length, so row 2 of width 3 starts at value 6.
    EXPECT_EQ(sensevoice_logit_rows(logits, 3, 0, 4), (std::vector<LogitRowView>{{0, 3}, {3, 3}, {6, 3}, {9, 3}}));
    EXPECT_EQ(sensevoice_logit_rows(logits, 3, 2, 4), (std::vector<LogitRowView>{{6, 3}, {9, 3}}));
    EXPECT_EQ(sensevoice_logit_rows(logits, 3, 3, 6), (std::vector<LogitRowView>{{9, 3}}));  // never past the end
    EXPECT_TRUE(sensevoice_logit_rows(logits, 3, 2, 2).empty());
}

}  // namespace
}  // namespace vestral::models::sensevoice
