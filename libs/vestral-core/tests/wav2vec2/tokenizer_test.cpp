// The character vocabulary: ids to text, the word flush, timed words from spans, phrase bias.
#include <gtest/gtest.h>

#include <cmath>

#include "models/wav2vec2_ctc/tokenizer/char_tokenizer.h"

namespace vestral::models::wav2vec2_ctc {
namespace {

const std::vector<std::string>& letters() {
    static const std::vector<std::string> v = [] {
        std::vector<std::string> t{"<pad>", "<s>", "</s>", "<unk>", "|"};
        for (char c = 'A'; c <= 'Z'; ++c) t.emplace_back(1, c);
        t.emplace_back("'");
        return t;
    }();
    return v;
}

Wav2Vec2CtcTokenizer tokenizer() {
    ggml_runtime::GgufMetadata m;
    m.values["tokenizer.ggml.tokens"].v = letters();
    auto t = load_wav2vec2_ctc_tokenizer(m);
    EXPECT_TRUE(t);
    return *t;
}

std::uint32_t id(char c) { return c == '|' ? 4 : static_cast<std::uint32_t>(5 + (c - 'A')); }

std::vector<std::uint32_t> ids(std::string_view text) {
    std::vector<std::uint32_t> out;
    for (char c : text) out.push_back(id(c));
    return out;
}

TEST(Wav2Vec2Text, IdsDecodeToTextWithDelimitersAsSingleSpaces) {
    struct Case {
        std::vector<std::uint32_t> ids;
        std::string text;
    } cases[] = {
        {ids("HI|THERE"), "HI THERE"},
        {ids("|HI||YO|"), "HI YO"},
        {{id('A'), 0, id('B')}, "AB"},
        {{0, 1, 2, 3}, ""},
        {{id('|'), id('A'), id('|')}, "A"},
    };
    for (const Case& c : cases) {
        auto text = decode_wav2vec2_ctc_char_ids(letters(), c.ids);
        ASSERT_TRUE(text) << c.text;
        EXPECT_EQ(*text, c.text);
    }
    EXPECT_TRUE(decode_wav2vec2_ctc_char_ids(letters(), std::vector<std::uint32_t>{31}));
    auto bad = decode_wav2vec2_ctc_char_ids(letters(), std::vector<std::uint32_t>{32});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "token id 32 out of range (vocab 32)");
}

TEST(Wav2Vec2Text, AFlushedWordIsTrimmedWithItsEndAndConfidenceBounded) {
    struct Case {
        float sum;
        std::uint64_t count;
        std::optional<float> confidence;
    } cases[] = {{1.8f, 2, 0.9f}, {2.6f, 2, 1.0f}, {0.5f, 0, std::nullopt}};
    for (const Case& c : cases) {
        std::vector<config::WordTimestamp> words;
        PendingCtcWord word{"  ab ", 1.5f, 1.2f, c.sum, c.count};
        flush_wav2vec2_ctc_word(words, word);
        ASSERT_EQ(words.size(), 1u);
        EXPECT_EQ(words[0].word, "ab");
        EXPECT_EQ(words[0].start, 1.5f);
        EXPECT_EQ(words[0].end, 1.5f);
        EXPECT_EQ(words[0].confidence, c.confidence);
        EXPECT_TRUE(word.text.empty());
        EXPECT_EQ(word.confidence_count, 0u);
    }
    std::vector<config::WordTimestamp> words;
    PendingCtcWord unending{"c", 2.0f, std::nanf(""), 0, 0};
    flush_wav2vec2_ctc_word(words, unending);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].end, 2.0f);
    words.clear();
    PendingCtcWord blank{"  ", 0, 0, 0.7f, 3};
    flush_wav2vec2_ctc_word(words, blank);
    EXPECT_TRUE(words.empty());
    EXPECT_EQ(blank.confidence_count, 3u);
}

TEST(Wav2Vec2Text, WordsAreTimedInProportionToTheFrames) {
    const Wav2Vec2CtcTokenizer t = tokenizer();
    using Span = decoding::CtcTokenSpan;
    auto words = build_wav2vec2_ctc_word_timings(t, std::vector<Span>{{10, 12, id('A'), 0.5f}}, 2.0f, 100);
    ASSERT_TRUE(words);
    ASSERT_EQ(words->size(), 1u);
    EXPECT_EQ((*words)[0].word, "A");
    EXPECT_FLOAT_EQ((*words)[0].start, 0.2f);
    EXPECT_FLOAT_EQ((*words)[0].end, 0.24f);
    EXPECT_EQ((*words)[0].confidence, 0.5f);

    const std::vector<Span> two{{0, 1, id('|'), 1}, {1, 2, id('H'), 1}, {2, 3, id('I'), 1}, {3, 4, id('|'), 1},
                                {4, 5, id('|'), 1}, {5, 7, 0, 1},       {7, 130, id('O'), 1}};
    auto timed = build_wav2vec2_ctc_word_timings(t, two, 1.0f, 100);
    ASSERT_TRUE(timed);
    ASSERT_EQ(timed->size(), 2u);
    EXPECT_EQ((*timed)[0].word, "HI");
    EXPECT_EQ((*timed)[1].word, "O");
    EXPECT_FLOAT_EQ((*timed)[1].end, 1.0f);  // the end frame is clamped to the frame count

    for (auto [duration, frames] : {std::pair{std::nanf(""), std::uint64_t{100}}, {1.0f, std::uint64_t{0}}}) {
        auto none = build_wav2vec2_ctc_word_timings(t, two, duration, frames);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
    }
    auto bad = build_wav2vec2_ctc_word_timings(t, std::vector<Span>{{0, 1, 40, 1}}, 1.0f, 10);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "token id 40 out of range (vocab 32)");
}

TEST(Wav2Vec2Text, PhrasesEncodeAsUpperCaseCharactersWithTheDelimiter) {
    auto encoded = encode_wav2vec2_phrase_bias(tokenizer(), "hello  world");
    ASSERT_TRUE(encoded);
    ASSERT_TRUE(encoded->has_value());
    ASSERT_EQ((*encoded)->size(), 1u);
    EXPECT_EQ((**encoded)[0], ids("HELLO|WORLD"));

    ggml_runtime::GgufMetadata lower;
    lower.values["tokenizer.ggml.tokens"].v = std::vector<std::string>{"<pad>", "|", "a", "b"};
    auto t = load_wav2vec2_ctc_tokenizer(lower);
    ASSERT_TRUE(t);
    auto refused = encode_wav2vec2_phrase_bias(*t, "ab");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "wav2vec2-ctc tokenizer cannot encode phrase-bias character");
}

TEST(Wav2Vec2Text, TheTableLoadsFromThePackKeepingTheFirstIdOfARepeatedText) {
    ggml_runtime::GgufMetadata m;
    m.values["tokenizer.ggml.tokens"].v = std::vector<std::string>{"a", "b", "a"};
    auto t = load_wav2vec2_ctc_tokenizer(m);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->token_ids.at("a"), 0u);
    auto bytes = measure_wav2vec2_ctc_tokenizer_bytes(*t);
    ASSERT_TRUE(bytes);
    EXPECT_GE(*bytes, 3 * sizeof(std::string));
    ggml_runtime::GgufMetadata empty;
    EXPECT_EQ(load_wav2vec2_ctc_tokenizer(empty).error(), "wav2vec2-ctc pack missing tokenizer.ggml.tokens");
    empty.values["tokenizer.ggml.tokens"].v = std::vector<std::string>{};
    EXPECT_EQ(load_wav2vec2_ctc_tokenizer(empty).error(), "wav2vec2-ctc tokenizer vocab is empty");
}

}  // namespace
}  // namespace vestral::models::wav2vec2_ctc
