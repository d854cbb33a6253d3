/*
 * Checks the path from GGUF metadata to a BPE tokenizer: size limits, reading the token and merge
 * lists, building, encoding and predicting the memory needed. Small hand-made lists pin the order
 * of the checks and the exact messages, in which the label passed by the caller comes first. The
 * fixture vocabulary then ties the predicted size to the size measured on a built tokenizer.
 */
#include "decoding/gguf_bpe_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "bpe_fixture.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::decoding {
namespace {

// The ceilings are inclusive: 1,000,000 tokens and 2,000,000 merges pass and one more of either
// fails. The over-limit rows declare a size equal to their token count, so the mismatch check
// cannot be what refuses them. With everything zero, the empty token list is reported first.
TEST(GgufBpeTokenizerSizes, ChecksInOrderWithTheirCeilings) {
    const struct {
        std::size_t tokens, merges;
        std::uint32_t declared;
        std::string error;  // empty: accepted
    } cases[] = {
        {0, 0, 0, "L GGUF tokenizer tokens cannot be empty"},
        {5, 0, 5, "L GGUF tokenizer merges cannot be empty"},
        {1'000'000, 2'000'000, 1'000'000, ""},
        {1'000'001, 1, 1'000'001, "L GGUF tokenizer token count 1000001 exceeds ceiling 1000000"},
        {10, 2'000'001, 10, "L GGUF tokenizer merge count 2000001 exceeds ceiling 2000000"},
        {1000, 3, 1001, "L GGUF tokenizer token count 1000 does not match declared vocab_size 1001"},
    };
    for (const auto& c : cases) {
        auto r = check_gguf_bpe_tokenizer_sizes(c.tokens, c.merges, c.declared, "L");
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
    }
}

// Tokens, merges, the declared size and the size check, in that order; the first failure is returned.
TEST(GgufBpeLists, ReadInOrderAgainstTheDeclaredSize) {
    using V = ggml_runtime::GgufMetadataValue;
    // Starts from complete, valid metadata and changes one key: a value replaces it, no value
    // erases it. Each case therefore has a single cause for its error.
    auto pack = [](std::string_view key, std::optional<V> value) {
        ggml_runtime::GgufMetadata m;
        m.values["tokenizer.ggml.tokens"].v = std::vector<std::string>{"a", "b", "ab"};
        m.values["tokenizer.ggml.merges"].v = std::vector<std::string>{"a b"};
        m.values["l.vocab_size"].v = std::uint32_t{3};
        if (value) {
            m.values[std::string(key)] = *value;
        } else {
            m.values.erase(std::string(key));
        }
        return m;
    };
    const struct {
        ggml_runtime::GgufMetadata metadata;
        // A merges entry of the wrong type gives the message for a required key, just as a missing
        // tokens entry does. An empty merges array passes the read and is refused by the size
        // check.
        std::string error;  // empty: read
    } cases[] = {
        {pack("l.vocab_size", V{std::uint32_t{3}}), ""},
        {pack("tokenizer.ggml.tokens", std::nullopt), "L GGUF tokenizer requires key 'tokenizer.ggml.tokens' as array[string]"},
        {pack("tokenizer.ggml.merges", V{std::uint32_t{1}}), "L GGUF tokenizer requires key 'tokenizer.ggml.merges' as array[string]"},
        {pack("l.vocab_size", std::nullopt), "L GGUF tokenizer is missing required key 'l.vocab_size'"},
        {pack("l.vocab_size", V{std::uint32_t{4}}), "L GGUF tokenizer token count 3 does not match declared vocab_size 4"},
        {pack("tokenizer.ggml.merges", V{std::vector<std::string>{}}), "L GGUF tokenizer merges cannot be empty"},
    };
    for (const auto& c : cases) {
        auto lists = read_gguf_bpe_lists(c.metadata, "l.vocab_size", "L");
        EXPECT_EQ(lists ? std::string() : lists.error(), c.error);
        if (!lists) continue;
        EXPECT_TRUE(std::ranges::equal(lists->tokens, std::vector<std::string>{"a", "b", "ab"}));
        EXPECT_TRUE(std::ranges::equal(lists->merges, std::vector<std::string>{"a b"}));
    }
}

TEST(GgufBpeTokenizer, DuplicateTextsKeepTheLastId) {
    // The text "a" has ids 0 and 2. Encoding must give 2, while the table from id to text keeps
    // both entries, so either id still decodes.
    const std::vector<std::string> tokens = {"a", "b", "a", "\xC4\xA0"};
    const std::vector<std::string> merges = {"a b", "a b"};
    auto t = build_bpe_tokenizer(tokens, merges, "Fun-ASR-Nano", "Fun-ASR-Nano");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->tokens.size(), tokens.size());
    for (std::uint32_t id = 0; id < tokens.size(); ++id) EXPECT_EQ(t->tokens[id], tokens[id]);
    EXPECT_EQ(encode_with_gguf_bpe_tokenizer(*t, "a"), std::vector<std::uint32_t>{2});
    // The merge is listed at positions 0 and 1, and as with tokens the later one wins.
    EXPECT_EQ(t->merge_ranks.find("a b"), 1u);
    EXPECT_EQ(encode_with_gguf_bpe_tokenizer(*t, "c").error(),
              "Fun-ASR-Nano tokenizer cannot encode BPE piece 'c' from prompt text");
}

TEST(GgufBpeTokenizerQuote, WorkedExampleAndMeasurement) {
    const std::vector<std::string> tokens = {"a", "bb", "ccc"};
    const std::vector<std::string> merges = {"a b"};
    // Tokens: 6 text bytes, 3 spans of 8, 8 index slots of 4; merges: 3 bytes, 1 span, 2 slots.
    EXPECT_EQ(quote_gpt2_bpe_tokenizer(tokens, merges, "L"), 6u + 3 * 8 + 8 * 4 + 3 + 8 + 2 * 4);

    // The quote predicts the measurement of the built record.
    const auto vocab = testing::read_data_lines("bpe_tokens.txt");
    const auto ranks = testing::read_data_lines("bpe_merges.txt");
    auto built = build_bpe_tokenizer(vocab, ranks, "L", "L");
    ASSERT_TRUE(built);
    // The quote works from the lists alone, before anything is built. A change to the layout of
    // the built tokenizer must be matched in the quote, or this equality breaks.
    EXPECT_EQ(measure_gguf_bpe_tokenizer_bytes(*built), quote_gpt2_bpe_tokenizer(vocab, ranks, "L").value());
}

TEST(GgufBpeTokenizerQuote, MossReadsBothStringArrays) {
    ggml_runtime::GgufMetadata m;
    m.values["tokenizer.ggml.tokens"].v = std::vector<std::string>{"a", "bb", "ccc"};
    m.values["tokenizer.ggml.merges"].v = std::uint32_t{3};  // wrong kind counts as missing
    // Must exist before the failing call, because it collects the failure reported during that
    // call.
    ggml_runtime::StageFailureCapture capture;
    auto r = quote_moss_gguf_tokenizer(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "MOSS-Transcribe-Diarize: metadata is missing 'tokenizer.ggml.merges'");
    ASSERT_TRUE(capture.first());
    EXPECT_EQ(capture.first()->stage, "model_runtime_memory");
    // The captured detail and the returned error must carry the same text, so a reader of either
    // sees the same cause.
    EXPECT_EQ(capture.first()->detail, r.error().to_string());
    // With the merges repaired the same metadata gives a quote, equal to the general one for the
    // same lists. Tokens are erased afterwards to reach the other message.
    m.values["tokenizer.ggml.merges"].v = std::vector<std::string>{"a b"};
    EXPECT_EQ(quote_moss_gguf_tokenizer(m).value(), quote_gpt2_bpe_tokenizer(std::vector<std::string>{"a", "bb", "ccc"}, std::vector<std::string>{"a b"}, "L").value());
    m.values.erase("tokenizer.ggml.tokens");
    EXPECT_EQ(quote_moss_gguf_tokenizer(m).error().to_string(), "MOSS-Transcribe-Diarize: metadata is missing 'tokenizer.ggml.tokens'");
}

}  // namespace
}  // namespace vestral::decoding
