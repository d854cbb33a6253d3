// The pack tokenizer's loading, decoding and memory figures, and the prompt's text and ids.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoding/gpt2_bpe.h"
#include "models/granite_speech/text/prompt.h"
#include "models/granite_speech/text/tokenizer.h"

namespace vestral::models::granite_speech {
namespace {

using Metadata = ggml_runtime::GgufMetadata;

// Ids 0..255 are the byte characters in byte order (so a byte's id is its value), 256 is "Ġh",
// 257 is "hi", 100257 the end of text and 100352 the audio placeholder; the rest are fillers.
std::vector<std::string> family_tokens() {
    // The highest id used is 100352, so the size is 100353 and id 100353 is the first one outside
    // the vocabulary, which the decoding test relies on.
    std::vector<std::string> tokens(100353);
    for (unsigned b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        // The view's length is given explicitly, so byte 0 is mapped like the other bytes instead
        // of ending the string.
        decoding::gpt2_bytes_to_unicode(std::string_view(&byte, 1), tokens[b]);
    }
    tokens[256] = "Ġh";
    tokens[257] = "hi";
    // The fillers carry their id, so no two of them share a text. The two special texts must be
    // written after this loop, which would otherwise overwrite them.
    for (std::size_t i = 258; i < tokens.size(); ++i) tokens[i] = "<f" + std::to_string(i) + ">";
    tokens[100257] = "<|end_of_text|>";
    tokens[100352] = "<|audio|>";
    return tokens;
}

// Merges are listed by priority. For " hi" the pair "Ġ h" is joined before "h i", giving ids 256
// and 'i' rather than a space and 257.
Metadata metadata(std::string model = "gpt2", std::vector<std::string> tokens = family_tokens(), std::vector<std::string> merges = {"Ġ h", "h i"}) {
    Metadata m;
    m.values["tokenizer.ggml.model"].v = std::move(model);
    m.values["tokenizer.ggml.tokens"].v = std::move(tokens);
    m.values["tokenizer.ggml.merges"].v = std::move(merges);
    return m;
}

// Built once and shared, as the vocabulary has over a hundred thousand entries; tests that need a
// different one load their own.
const GraniteTokenizer& family_tokenizer() {
    static const GraniteTokenizer tokenizer = *load_granite_tokenizer(metadata());
    return tokenizer;
}

std::string unsupported(std::string_view reason) { return "Native ASR model pack is unsupported: " + std::string(reason) + "."; }

TEST(GraniteTokenizer, LoaderRefusals) {
    Metadata no_model = metadata();
    no_model.values.erase("tokenizer.ggml.model");
    Metadata no_merges = metadata();
    // The key stays present but holds a number, so this exercises the type check and not the
    // missing-key check.
    no_merges.values["tokenizer.ggml.merges"].v = std::uint32_t{3};
    struct Case {
        Metadata m;
        std::string message;
    };
    const Case cases[] = {
        {no_model, "granite-speech GGUF tokenizer is missing required key 'tokenizer.ggml.model'"},
        {metadata("  "), "granite-speech GGUF tokenizer key 'tokenizer.ggml.model' cannot be empty"},
        {metadata(" gpt-2 "), "granite-speech GGUF tokenizer key 'tokenizer.ggml.model' must be 'gpt2', got 'gpt-2'"},
        {metadata("gpt2", {}), "granite-speech GGUF tokenizer key 'tokenizer.ggml.tokens' cannot be empty"},
        {no_merges, "granite-speech GGUF tokenizer requires key 'tokenizer.ggml.merges' as array[string]"},
    };
    for (const Case& c : cases) {
        auto t = load_granite_tokenizer(c.m);
        ASSERT_FALSE(t) << c.message;
        EXPECT_EQ(t.error().to_string(), unsupported(c.message));
    }
    // The model name is compared after trimming and without regard to case, and an empty merge
    // list is accepted although an empty token list is not.
    EXPECT_TRUE(load_granite_tokenizer(metadata(" GPT2\t", {"a"}, {})));
}

// Bytes of all ids are joined before UTF-8 is checked: 0xC3 and 0xA9 are two ids but form one "é",
// while the 0x80 after them has no lead byte and becomes U+FFFD.
TEST(GraniteTokenizer, DecodesEveryIdThroughTheByteTable) {
    const auto& t = family_tokenizer();
    struct Case {
        std::vector<std::uint32_t> ids;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{256, 'i', 100257}, " hi<|end_of_text|>"},
        {{100352, 257}, "<|audio|>hi"},
        {{0xC3, 0xA9, 0x80, 'x'}, "\u00e9\ufffdx"},  // a lone continuation byte
    };
    for (const Case& c : cases) EXPECT_EQ(decode_granite_tokens(t, c.ids), c.text);
    // One unknown id fails the whole call, and the text already decoded for 'a' is not returned.
    EXPECT_EQ(decode_granite_tokens(t, std::vector<std::uint32_t>{'a', 100353}).error().to_string(),
              "granite-speech tokenizer: granite-speech tokenizer id 100353 is not in vocab");
    // A character outside the byte table, and a repeated text whose map entry is the later id.
    auto odd = load_granite_tokenizer(metadata("gpt2", {"\u4e2d", "a", "a"}, {}));
    ASSERT_TRUE(odd);
    EXPECT_EQ(decode_granite_tokens(*odd, std::vector<std::uint32_t>{0, 1}), "?a");
    EXPECT_EQ(odd->tokens.find("a"), 2u);
}

// The quote is computed from the metadata alone, the measure from the loaded tokenizer; both must
// agree to the byte.
TEST(GraniteTokenizer, QuoteMatchesTheMeasureOfTheLoadedTokenizer) {
    const auto m = metadata("gpt2", {"ab", "c", "Ġh"}, {"a b", "Ġ h"});
    auto loaded = load_granite_tokenizer(m);
    ASSERT_TRUE(loaded);
    // Tokens: 6 text bytes, 3 spans of 8, 8 index slots of 4; merges: 7 bytes, 2 spans, 4 slots.
    auto quoted = quote_granite_tokenizer(m);
    ASSERT_TRUE(quoted);
    // "Ġ" takes two bytes in UTF-8, so the token texts are 2 + 1 + 3 = 6 bytes and the merge texts
    // 3 + 4 = 7. The whole sum is 101.
    EXPECT_EQ(*quoted, 6 + 3 * 8 + 8 * 4 + 7 + 2 * 8 + 4 * 4);
    EXPECT_EQ(measure_granite_tokenizer_bytes(*loaded), *quoted);
}

TEST(GranitePrompt, TextCarriesThePhrasesAsKeywords) {
    const std::vector<std::string> two = {"Vestral", "Granite Speech"};
    EXPECT_EQ(granite_prompt_text({}), "USER: <|audio|>can you transcribe the speech into a written format?\n ASSISTANT:");
    EXPECT_EQ(granite_prompt_text(two), "USER: <|audio|>transcribe the speech to text. Keywords: Vestral, Granite Speech\n ASSISTANT:");
}

TEST(GranitePrompt, TokenizesWithThePlaceholderExpanded) {
    const auto& t = family_tokenizer();
    constexpr std::uint32_t A = kGraniteAudioTokenId;
    struct Case {
        std::string text;
        // Number of audio rows: the placeholder id is repeated this many times, and zero removes
        // it from the ids.
        std::uint64_t rows;
        std::vector<std::uint32_t> ids;
    };
    const Case cases[] = {
        {"a<|audio|> hi", 3, {'a', A, A, A, 256, 'i'}},
        {"<|audio|>", 2, {A, A}},
        {"x<|audio|>y", 0, {'x', 'y'}},
        // Only the placeholder is a control token: other "<|...|>" texts are spelled out.
        {"<|audio|><|end_of_text|>", 1, {A, '<', '|', 'e', 'n', 'd', '_', 'o', 'f', '_', 't', 'e', 'x', 't', '|', '>'}},
    };
    for (const Case& c : cases) EXPECT_EQ(tokenize_granite_prompt(t, c.text, c.rows), c.ids) << c.text;

    // A keyword that spells the placeholder adds a second one to the prompt, which is refused
    // rather than expanded twice.
    const std::vector<std::string> injected = {"<|audio|>"};
    EXPECT_EQ(tokenize_granite_prompt(t, granite_prompt_text(injected), 1).error().to_string(),
              "granite-speech prompt text must contain exactly one '<|audio|>' placeholder, found 2");
    EXPECT_EQ(tokenize_granite_prompt(t, "no audio", 1).error().to_string(),
              "granite-speech prompt text must contain exactly one '<|audio|>' placeholder, found 0");
    auto other = family_tokens();
    // The placeholder's text now has id 100351. The text check still finds one placeholder, but
    // the count over the ids looks for the fixed audio id and finds none.
    std::swap(other[100352], other[100351]);
    auto moved = load_granite_tokenizer(metadata("gpt2", other));
    ASSERT_TRUE(moved);
    EXPECT_EQ(tokenize_granite_prompt(*moved, "a<|audio|>", 2).error().to_string(),
              "granite-speech prompt token count mismatch: tokenized text has 0 '<|audio|>' tokens, expected 2 (the projector's output token count)");
    // With "a" as the sole ordinary token, 'a' can be encoded and 'b' has no id, so encoding fails
    // instead of dropping the character.
    auto bytes_missing = load_granite_tokenizer(metadata("gpt2", {"<|audio|>", "a"}, {}));
    ASSERT_TRUE(bytes_missing);
    EXPECT_EQ(tokenize_granite_prompt(*bytes_missing, "<|audio|>ab", 1).error().to_string(),
              "granite-speech prompt tokenizer error: granite-speech tokenizer encode/decode failed: granite-speech tokenizer cannot encode BPE piece 'b' from prompt text");
}

}  // namespace
}  // namespace vestral::models::granite_speech
