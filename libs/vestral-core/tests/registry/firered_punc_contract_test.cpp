// The punctuation pack contract: the architecture, seven positive sizes, heads dividing the width
// and the one supported geometry, each failure with its text.
#include <gtest/gtest.h>

#include <functional>

#include "models/firered_punc/runtime_contract.h"

namespace vestral::models::firered_punc {
namespace {

using ggml_runtime::GgufMetadata;
using ggml_runtime::GgufMetadataValue;

// The order matters: the names array in the failure test runs parallel to this table, and its loop
// singles out index 1, the width, and index 3, the head count. Moving or inserting a row means
// changing those as well.
const std::pair<const char*, std::uint64_t> kFixed[] = {
    {"firered-punc.block_count", 12},  {"firered-punc.embedding_length", 768}, {"firered-punc.feed_forward_length", 3072},
    {"firered-punc.attention.head_count", 12}, {"firered-punc.context_length", 512}, {"firered-punc.vocab_size", 21128},
    {"firered-punc.label_count", 5},
};

// Returns a fresh pack that passes, for a test to alter. Sizes go in as 32-bit integers.
GgufMetadata valid() {
    GgufMetadata m;
    m.values["general.architecture"] = {std::string("firered-punc")};
    for (auto [key, value] : kFixed) m.values[key] = {static_cast<std::uint32_t>(value)};
    return m;
}

// Answers "passed" for an accepted pack, so that a missing refusal shows up as a readable
// difference and error() is not called on a success.
std::string refusal(const GgufMetadata& m) {
    auto c = check_firered_punc_contract(m);
    return c ? std::string("passed") : c.error().to_string();
}

// A size may come as a 32-bit integer, a 64-bit integer or text, here with a leading space, and
// reads as the same number. The pack holds no head width; it is derived as 768 / 12 = 64.
TEST(FireRedPuncContract, TheFixedGeometryPassesWithItsHeadWidth) {
    auto m = valid();
    m.values["firered-punc.vocab_size"] = {std::string(" 21128")};
    m.values["firered-punc.block_count"] = {std::uint64_t{12}};
    auto c = check_firered_punc_contract(m);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->head_dim, 64u);
    EXPECT_EQ(c->vocab_size, 21128u);
    // The same contract answered as an optional text, where nullopt means accepted.
    EXPECT_EQ(firered_punc_contract_check(m, {}), std::nullopt);
}

TEST(FireRedPuncContract, EachFailureNamesItsKeyOrValue) {
    const std::string missing = "firered-punc pack is missing required metadata key ";
    const std::string unexpected = "firered-punc metadata key ";
    struct Case {
        std::function<void(GgufMetadata&)> change;
        std::string text;
    };
    // A key counts as missing when it is absent or holds an unusable type, such as 1.5 for the
    // vocabulary or an integer for the architecture. A string with the wrong content, such as
    // "21k", gets the "unexpected type" text instead.
    std::vector<Case> cases = {
        {[](GgufMetadata& m) { m.values.erase("general.architecture"); }, missing + "'general.architecture'"},
        {[](GgufMetadata& m) { m.values["general.architecture"] = {std::uint32_t{1}}; }, missing + "'general.architecture'"},
        {[](GgufMetadata& m) { m.values["general.architecture"] = {std::string("firered-punc ")}; },
         unexpected + "'general.architecture' has an unexpected type"},
        {[](GgufMetadata& m) { m.values["general.architecture"] = {std::string("")}; },
         unexpected + "'general.architecture' has an unexpected type"},
        {[](GgufMetadata& m) { m.values.erase("firered-punc.context_length"); }, missing + "'firered-punc.context_length'"},
        {[](GgufMetadata& m) { m.values["firered-punc.vocab_size"] = {1.5f}; }, missing + "'firered-punc.vocab_size'"},
        {[](GgufMetadata& m) { m.values["firered-punc.vocab_size"] = {std::string("21k")}; },
         unexpected + "'firered-punc.vocab_size' has an unexpected type"},
        {[](GgufMetadata& m) { m.values["firered-punc.embedding_length"] = {std::uint32_t{770}}; },
         "firered-punc embedding_length 770 is not divisible by head_count 12"},
        {[](GgufMetadata& m) {
             // 1024 / 16 leaves no remainder, so this pack gets past the divisibility check to the
             // geometry check, which reports the width before the heads. The 770 above leaves 2
             // when divided by 12 and stops earlier.
             m.values["firered-punc.embedding_length"] = {std::uint32_t{1024}};
             m.values["firered-punc.attention.head_count"] = {std::uint32_t{16}};
         },
         "firered-punc geometry mismatch: d_model is 1024, expected 768 for chinese-lert-base"},
        {[](GgufMetadata& m) {
             // Both values are wrong and vocab_size is the one reported, although context_length
             // comes first in kFixed: the geometry check has its own order.
             m.values["firered-punc.context_length"] = {std::uint32_t{1024}};
             m.values["firered-punc.vocab_size"] = {std::uint32_t{30000}};
         },
         "firered-punc geometry mismatch: vocab_size is 30000, expected 21128 for chinese-lert-base"},
    };
    // Every key zero, and every fixed value one above its own (heads 13 is not a divisor of 768).
    const char* names[] = {"layers", "d_model", "ffn_dim", "heads", "max_positions", "vocab_size", "label_count"};
    for (std::size_t i = 0; i < std::size(kFixed); ++i) {
        auto [key, value] = kFixed[i];
        // A zero is refused before the divisibility check, so a zero head count gets this text
        // too. The key is captured by value because the lambda runs after this iteration has
        // ended.
        cases.push_back({[key](GgufMetadata& m) { m.values[key] = {std::uint32_t{0}}; }, unexpected + "'" + key + "' has an unexpected type"});
        // The width goes up by 12 because 780 / 12 = 65 still divides evenly and reaches the
        // geometry check, while 769 would stop at divisibility. With 13 heads 768 leaves 1, hence
        // the separate text for index 3.
        const std::uint64_t off = value + (i == 1 ? 12 : 1);
        cases.push_back({[key, off](GgufMetadata& m) { m.values[key] = {off}; },
                         i == 3 ? "firered-punc embedding_length 768 is not divisible by head_count 13"
                                : fmt::format("firered-punc geometry mismatch: {} is {}, expected {} for chinese-lert-base", names[i], off, value)});
    }
    for (const auto& c : cases) {
        auto m = valid();
        c.change(m);
        EXPECT_EQ(refusal(m), c.text);
        EXPECT_EQ(firered_punc_contract_check(m, {}), c.text);
    }
}

}  // namespace
}  // namespace vestral::models::firered_punc
