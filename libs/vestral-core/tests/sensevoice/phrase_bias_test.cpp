// Phrase-bias encodings handed to the shared CTC decoder: the word-piece encoding, and the same
// without a leading lone word marker.
#include <gtest/gtest.h>

#include "models/sensevoice/request.h"

namespace vestral::models::sensevoice {
namespace {

// Ids are positions in the piece list. "hello" matches the single piece 5. "lo" has no piece with
// the marker attached, so it becomes {1, 3}, and dropping the leading marker adds {3}. In "hel lo"
// the lone marker is in the middle, so there is no second variant.
TEST(SenseVoicePhraseBias, ALeadingLoneMarkerAddsTheEncodingWithoutIt) {
    SenseVoiceTokenizer tokenizer;
    tokenizer.pieces = {"<unk>", "\u2581", "hel", "lo", "\u2581hel", "\u2581hello"};
    // The id map has to mirror the list, as both are filled by hand here.
    for (std::uint32_t id = 0; id < tokenizer.pieces.size(); ++id) tokenizer.piece_ids.emplace(tokenizer.pieces[id], id);
    using Sequences = decoding::TokenSequences;
    const struct {
        const char* phrase;
        Sequences expected;
    } cases[] = {
        {"hello", {{5}}},
        {"lo", {{1, 3}, {3}}},
        {"hel lo", {{4, 1, 3}}},
    };
    for (const auto& c : cases) {
        auto encoded = encode_sensevoice_phrase_bias_variants(tokenizer, c.phrase);
        ASSERT_TRUE(encoded) << c.phrase;
        ASSERT_TRUE(*encoded) << c.phrase;
        EXPECT_EQ(**encoded, c.expected) << c.phrase;
    }
    // Blank input succeeds with an empty optional, whereas text without matching pieces is an
    // error, even though the vocabulary has <unk>.
    auto blank = encode_sensevoice_phrase_bias_variants(tokenizer, "   ");
    ASSERT_TRUE(blank);
    EXPECT_FALSE(*blank);
    auto refused = encode_sensevoice_phrase_bias_variants(tokenizer, "xyz");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "sensevoice tokenizer cannot encode phrase-bias word");
}

}  // namespace
}  // namespace vestral::models::sensevoice
