// The Moonshine tokenizer from a pack's two keys: the model name checks, the first of repeated
// texts keeping its id, SentencePiece decoding of word marks, control and byte pieces, and
// phrase-bias words encoded on its token map, and words timed from the tokens that are the text's.
#include <gtest/gtest.h>

#include "models/moonshine/greedy_decode.h"
#include "models/moonshine/tokenizer.h"

namespace vestral::models::moonshine {
namespace {

ggml_runtime::GgufMetadata pack_keys(std::string model, std::vector<std::string> tokens) {
    ggml_runtime::GgufMetadata m;
    m.values["tokenizer.ggml.model"].v = std::move(model);
    m.values["tokenizer.ggml.tokens"].v = std::move(tokens);
    return m;
}

TEST(MoonshineTokenizer, TheModelMustBeLlamaAndTheTokensPresent) {
    EXPECT_TRUE(load_moonshine_tokenizer(pack_keys(" llama ", {"a"})));
    EXPECT_TRUE(load_moonshine_tokenizer(pack_keys("LLAMA", {"a"})));
    EXPECT_EQ(load_moonshine_tokenizer(pack_keys("gpt2", {"a"})).error(), "Moonshine GGUF tokenizer key 'tokenizer.ggml.model' must be 'llama', got 'gpt2'");
    EXPECT_EQ(load_moonshine_tokenizer(pack_keys("llama", {})).error(), "Moonshine GGUF tokenizer key 'tokenizer.ggml.tokens' cannot be empty");
}

TEST(MoonshineTokenizer, RepeatedTextsKeepTheFirstIdAndPiecesDecodeAsSentencePiece) {
    auto t = load_moonshine_tokenizer(pack_keys("llama", {"<unk>", "\u2581Hello", "\u2581world", "</s>", "\u2581Hello", "<0xE4>", "<0xBD>", "<0xA0>",
                                                          "\u2581a", "\u2581"}));
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->id_to_token.size(), 10u);
    EXPECT_EQ(t->token_to_id.at("\u2581Hello"), 1u);
    const std::pair<std::vector<std::uint32_t>, std::string> cases[] = {
        {{1, 2, 3}, "Hello world"}, {{5, 6, 7}, "\u4f60"}, {{5, 8}, "a"}, {{9, 8}, " a"}, {{}, ""}, {{4}, "Hello"},
    };
    for (const auto& [ids, text] : cases) EXPECT_EQ(moonshine_token_text(*t, ids), text);
    const std::uint32_t outside[] = {1, 10};
    EXPECT_EQ(moonshine_token_text(*t, outside).error(), "Moonshine tokenizer id 10 is not in vocab");
}

// A byte run is kept or dropped as a whole, in the words as in the text: "A" then a stray lead byte
// is no "A" in either.
TEST(MoonshineTokenizer, TimedWordsAreTheWordsOfTheText) {
    auto t = load_moonshine_tokenizer(pack_keys("llama", {"<unk>", "<0x41>", "<0xE2>", "b", "\u2581c", "<0xE4>", "<0xBD>", "<0xA0>", "</s>"}));
    ASSERT_TRUE(t);
    const struct {
        std::vector<std::uint32_t> ids;
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {{1, 2, 3}, "b", {"b"}},
        {{4, 1, 2}, "c", {"c"}},
        {{4, 5, 6, 7, 2, 4}, "c c", {"c", "c"}},
        {{4, 1, 5, 6, 7, 8, 3}, "cA\u4f60b", {"cA", "\u4f60", "b"}},
    };
    for (const auto& c : cases) {
        auto finished = finish_moonshine_decode(*t, {.word_timestamps = true, .duration_seconds = 1.0f}, {*moonshine_token_text(*t, c.ids), {}, c.ids}, {});
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->text, c.text);
        ASSERT_EQ(finished->segments.size(), 1u) << c.text;
        std::vector<std::string> words;
        for (const auto& w : finished->segments[0].words) words.push_back(w.word);
        EXPECT_EQ(words, c.words) << c.text;
    }
}

TEST(MoonshineTokenizer, PhraseBiasWordsAreEncodedOnTheTokenMap) {
    auto t = load_moonshine_tokenizer(pack_keys("llama", {"<unk>", "<s>", "</s>", "\u2581hel", "lo", "\u2581wor", "ld"}));
    ASSERT_TRUE(t);
    auto encoded = encode_moonshine_phrase_bias_entry(*t, "hello world");
    ASSERT_TRUE(encoded) << encoded.error().message;
    ASSERT_TRUE(*encoded);
    EXPECT_EQ(**encoded, (decoding::TokenSequences{{3, 4, 5, 6}}));
    EXPECT_EQ(encode_moonshine_phrase_bias_entry(*t, "hello zz").error().message, "Moonshine tokenizer cannot encode phrase-bias word");
}

}  // namespace
}  // namespace vestral::models::moonshine
