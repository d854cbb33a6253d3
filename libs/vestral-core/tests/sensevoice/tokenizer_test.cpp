/*
 * Builds tokenizers from in-memory metadata and checks the piece table, the decoding of ids to
 * text and the memory quote. The helpers wrap a value as the token entry, so the tests can pass a
 * valid list as easily as one of the wrong type.
 */
#include <gtest/gtest.h>

#include "models/sensevoice/tokenizer.h"

namespace vestral::models::sensevoice {
namespace {

using ggml_runtime::GgufMetadata;
using ggml_runtime::GgufMetadataValue;

GgufMetadata with_tokens(GgufMetadataValue value) {
    GgufMetadata m;
    m.values["tokenizer.ggml.tokens"] = std::move(value);
    return m;
}

// For lists that are expected to build. Refusals are tested on the build function directly.
SenseVoiceTokenizer table(std::vector<std::string> pieces) {
    auto t = build_sensevoice_tokenizer(with_tokens({std::move(pieces)}));
    EXPECT_TRUE(t) << t.error();
    return std::move(*t);
}

TEST(SenseVoiceTokenizer, BuildRefusesAMissingWrongTypedOrEmptyTable) {
    struct Case {
        GgufMetadata metadata;
        std::string expected;
    };
    // An entry of the wrong type gives the same text as a missing one, while a list without pieces
    // has an error of its own.
    const Case cases[] = {
        {GgufMetadata{}, "sensevoice pack missing tokenizer.ggml.tokens"},
        {with_tokens({std::string("a")}), "sensevoice pack missing tokenizer.ggml.tokens"},
        {with_tokens({std::vector<std::uint32_t>{1, 2}}), "sensevoice pack missing tokenizer.ggml.tokens"},
        {with_tokens({std::vector<std::string>{}}), "sensevoice tokenizer vocab is empty"},
    };
    for (const auto& c : cases) {
        auto t = build_sensevoice_tokenizer(c.metadata);
        ASSERT_FALSE(t) << c.expected;
        EXPECT_EQ(t.error(), c.expected);
    }
}

TEST(SenseVoiceTokenizer, DuplicatePiecesMapToTheFirstId) {
    // Ids 3 and 4 repeat pieces 1 and 2. The list keeps all five so that each id can still be
    // decoded, but the map has three entries that point to the first occurrence.
    const auto t = table({"<unk>", "\u2581a", "b", "\u2581a", "b"});
    EXPECT_EQ(t.pieces.size(), 5u);
    EXPECT_EQ(t.pieces[3], "\u2581a");
    EXPECT_EQ(t.piece_ids.at("\u2581a"), 1u);
    EXPECT_EQ(t.piece_ids.at("b"), 2u);
    EXPECT_EQ(t.piece_ids.size(), 3u);
    EXPECT_EQ(table({"x"}).piece_ids.at("x"), 0u);
}

TEST(SenseVoiceTokenizer, DecodeKeepsTagsAndBytePiecesAndTrimsTheEnds) {
    const auto t = table({"<unk>", "<|en|>", "<|Speech|>", "\u2581hello", "\u2581world", "<0x41>", "lo", "\u2581"});
    struct Case {
        std::vector<std::uint32_t> ids;
        std::string expected;
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, "<|en|><|Speech|> hello world"},
        {{}, ""},
        {{5, 6}, "<0x41>lo"},
        {{3, 7, 7, 6, 7}, "hello  lo"},
    };
    for (const auto& c : cases) {
        auto text = decode_sensevoice_tokens(t, c.ids);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, c.expected);
    }
    // The table holds ids 0 to 7. The first bad id, 8, ends decoding with an error, and the text
    // of id 3 before it is not returned.
    const std::uint32_t past_end[] = {3, 8, 9};
    auto refused = decode_sensevoice_tokens(t, past_end);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "token id 8 out of range (vocab 8)");
}

TEST(SenseVoiceTokenizer, QuoteCountsTheTableTextsAndMap) {
    const auto small = table({"a"});
    const std::string long_piece(200, 'x');
    const auto large = table({"a", long_piece, long_piece});
    auto a = quote_sensevoice_tokenizer(small);
    auto b = quote_sensevoice_tokenizer(large);
    ASSERT_TRUE(a && b);
    EXPECT_GE(*a, sizeof(std::string) + sizeof(std::pair<std::string, std::uint32_t>));
    // Two more texts of 200 bytes in the list and one more in the map.
    EXPECT_GE(*b - *a, 3 * 200u);
}

}  // namespace
}  // namespace vestral::models::sensevoice
