// The forced alignment against ctc_align_reference.py (a numpy Viterbi checked by enumerating
// every path of the small cases, and torch's CTC loss bounding its score), and its refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "decoding/ctc_forced_align.h"
#include "json/reader.h"
#include "json/value.h"
#include "checkpoint_pack.h"
#include "script_folder.h"

namespace vestral::decoding {
namespace {

// The static local runs the script setup on the first call and keeps the result for the whole
// process, so the fixture and the test body read the same folder.
const vestral::testing::ScriptFolder& reference_folder() {
    static const vestral::testing::ScriptFolder made = vestral::testing::checked_script_folder("vestral-ctc-align-reference", VESTRAL_TEST_SOURCE_DIR,
                                                                             "ctc_align_reference.py", {}, {"numpy", "torch"});
    return made;
}

// Owns the flat values and hands out one span per frame into them. Copying an instance would leave
// the copy's spans pointing at the source's buffer, so tests build it in place and pass references
// or pointers.
struct EmissionRows {
    std::vector<float> values;
    std::vector<std::span<const float>> rows;
    EmissionRows(std::vector<float> v, std::size_t width) : values(std::move(v)) {
        // A trailing part shorter than width gets no row. Six values make two rows at width 3 and
        // three rows at width 2. Width must be above zero, or the loop would not advance.
        for (std::size_t at = 0; at + width <= values.size(); at += width) rows.emplace_back(values.data() + at, width);
    }
};

// The key must exist and hold a number, because neither lookup is checked. The count passes
// through a double, which is exact for whole numbers up to 2^53.
std::size_t count_at(const json::Value& v, std::string_view key) { return static_cast<std::size_t>(v.find(key)->as_number()->to_f64()); }

class CtcForcedAlignReference : public vestral::testing::ScriptFolderTest<reference_folder> {};

TEST_F(CtcForcedAlignReference, EveryCaseHasTheReferencePathAndScore) {
    auto cases = json::parse(vestral::testing::read_bytes(reference_folder().path / "cases.json"));
    ASSERT_TRUE(cases);
    std::size_t aligned = 0, refused = 0, bounded = 0;
    for (std::size_t n = 0; n < cases->as_array()->size(); ++n) {
        const json::Value& c = cases->as_array()->at(n);
        // Puts the case index into each failure message, since the cases carry no name here.
        SCOPED_TRACE(n);
        const std::size_t vocab = count_at(c, "vocab");
        std::vector<float> values;
        // The emissions are one flat list, frame after frame, which EmissionRows cuts into rows of
        // vocab values.
        for (const json::Value& v : *c.find("emissions")->as_array()) values.push_back(static_cast<float>(v.as_number()->to_f64()));
        const EmissionRows rows(std::move(values), vocab);
        std::vector<std::uint32_t> targets;
        for (const json::Value& t : *c.find("targets")->as_array()) targets.push_back(static_cast<std::uint32_t>(t.as_number()->to_f64()));
        auto result = ctc_forced_align(rows.rows, targets, static_cast<std::uint32_t>(count_at(c, "blank")), vocab);
        // A null score marks a case the reference could not align. The aligner must then refuse it
        // as TooShort, and the case has no spans to compare.
        if (c.find("score")->is_null()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, CtcAlignError::Kind::TooShort);
            ++refused;
            continue;
        }
        ASSERT_TRUE(result) << result.error().to_string();
        ++aligned;
        EXPECT_NEAR(result->score, c.find("score")->as_number()->to_f64(), 1e-9);
        const auto& spans = *c.find("spans")->as_array();
        ASSERT_EQ(result->token_spans.size(), spans.size());
        for (std::size_t j = 0; j < spans.size(); ++j) {
            // Frames are compared exactly, unlike the score, because they are whole numbers on
            // both sides.
            EXPECT_EQ(result->token_spans[j].start_frame, spans[j].as_array()->at(0).as_number()->to_f64()) << j;
            EXPECT_EQ(result->token_spans[j].end_frame, spans[j].as_array()->at(1).as_number()->to_f64()) << j;
            EXPECT_EQ(result->token_spans[j].token_id, targets[j]) << j;
        }
        // The likelihood may be null, but its key must be present, as the pointer is dereferenced
        // without a check.
        if (const json::Value* likelihood = c.find("log_likelihood"); !likelihood->is_null()) {
            // The sum over every alignment is at least the best one; on near one-hot rows it is the best one.
            const double all = likelihood->as_number()->to_f64();
            // The 1e-9 slack absorbs rounding when the best path holds nearly all the probability
            // and the two numbers meet.
            EXPECT_GE(all, result->score - 1e-9);
            if (*c.find("kind")->as_string() == "one_hot") {
                EXPECT_NEAR(all, result->score, 1e-6);
            }
            ++bounded;
        }
    }
    // These floors keep the test from passing on an empty or one-sided case file, where the loop
    // would check little or nothing.
    EXPECT_GT(aligned, 100u);
    EXPECT_GT(refused, 10u);
    EXPECT_GT(bounded, 50u);
}

TEST(CtcForcedAlign, MalformedInputsAreRefusedWithTheirReason) {
    const EmissionRows two({0, -1, -2, 0, -1, -2}, 3);
    // The same six values cut at width 2 give three rows, so a vocab of 3 already fails at frame
    // 0.
    const EmissionRows ragged({0, -1, -2, 0, -1, -2}, 2);
    // The infinity is the fifth value, which lands in frame 1, column 1. Frame 0 stays finite, so
    // the message must name frame 1.
    EmissionRows infinite({0, -1, -2, 0, -INFINITY, -2}, 3);
    struct Case {
        std::vector<std::uint32_t> targets;
        const EmissionRows* rows;
        std::size_t vocab;
        std::string text;
    } cases[] = {
        {{}, &two, 3, "ctc forced alignment: the target has no tokens"},
        {{1, 0}, &two, 3, "ctc forced alignment: the target holds the blank token"},
        {{3}, &two, 3, "ctc forced alignment: target token 3 out of range for vocab_size 3"},
        {{1}, &ragged, 3, "ctc forced alignment: frame 0 row width 2 != vocab_size 3"},
        {{1}, &infinite, 3, "ctc forced alignment: frame 1 has non-finite values"},
        {{1, 2, 1}, &two, 3, "the audio is too short to align 3 tokens in 2 frames"},
        // Two equal tokens need a blank between them.
        {{1, 1}, &two, 3, "the audio is too short to align 2 tokens in 2 frames"},
    };
    // The blank is 0 for each case and the whole message is compared. Targets {1, 1} need three
    // frames (1, blank, 1) and get two, so they are refused although the token count equals the
    // frame count.
    for (const Case& c : cases) {
        auto refused = ctc_forced_align(c.rows->rows, c.targets, 0, c.vocab);
        ASSERT_FALSE(refused) << c.text;
        EXPECT_EQ(refused.error().to_string(), c.text);
    }
    // The same two rows accept {1, 2}, one frame per token, which shows that the refusals come
    // from the changed input and not from the rows.
    EXPECT_TRUE(ctc_forced_align(two.rows, std::vector<std::uint32_t>{1, 2}, 0, 3));
}

TEST(CtcForcedAlign, ATrellisPastItsBoundIsRefusedBeforeItIsBuilt) {
    const std::size_t frames = 70000;
    // 70,000 frames are far more than the 1,199 needed, so TooShort cannot be the answer. The
    // trellis would have 70,000 x 1,201 = 84,070,000 cells, and that size is what must be refused.
    const EmissionRows rows(std::vector<float>(frames * 2, -0.5f), 2);
    const std::vector<std::uint32_t> targets(600, 1);  // 1,199 frames needed, 1,201 states
    auto refused = ctc_forced_align(rows.rows, targets, 0, 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CtcAlignError::Kind::TooLong);
}

TEST(CtcForcedAlign, LogSoftmaxRowsSumToOne) {
    std::vector<float> values{1, 2, 3, -50, 0, 50};
    // The rows are normalised in place. The second spreads from -50 to 50, so its largest entry
    // takes almost all the probability: the others add about 2e-22, and its log must be 0.
    log_softmax_rows(values, 3);
    for (std::size_t row = 0; row < 2; ++row) {
        double sum = 0;
        for (std::size_t i = 0; i < 3; ++i) sum += std::exp(static_cast<double>(values[row * 3 + i]));
        EXPECT_NEAR(sum, 1.0, 1e-6);
    }
    // Log-softmax subtracts one amount from a whole row, so the gap between logits 3 and 2 must
    // still be 1.
    EXPECT_NEAR(values[2] - values[1], 1.0f, 1e-6f);
    EXPECT_NEAR(values[5], 0.0f, 1e-6f);
}

}  // namespace
}  // namespace vestral::decoding
