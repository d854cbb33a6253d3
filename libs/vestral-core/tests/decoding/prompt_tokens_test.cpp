/*
 * Checks the step between token ids and text on both sides of a decoder: turning output ids back
 * into text, and building the ids of a prompt. A small tokenizer without merges is shared by the
 * decoding and range tests, while the chat prompt test builds its own from the characters it
 * needs. Ids are positions in the token list, so reordering a list changes the expected numbers.
 */
#include "decoding/prompt_tokens.h"

#include <gtest/gtest.h>

#include "decoding/gguf_bpe_tokenizer.h"
#include "decoding/spm_decode.h"

namespace vestral::decoding {
namespace {

// "é" is C3 A9: its two bytes map to "Ã" and "©" in the GPT-2 table; "\xC4\xA0" stands for a space.
GgufBpeTokenizer tokenizer() {
    // Seven entries give ids 0 to 6, so 7 is the first id outside.
    const std::vector<std::string> tokens = {"<|end|>", "hi", "\xC4\xA0", "\xC3\x83", "\xC2\xA9", "a b", "<|speech|>"};
    return *build_bpe_tokenizer(tokens, {}, "FireRedASR2-LLM", "FireRedASR2-LLM");
}

TEST(DecodeBpeTokenIds, Cases) {
    const auto t = tokenizer();
    const std::uint32_t special[] = {0, 6};
    struct Case {
        std::vector<std::uint32_t> ids;
        std::string text;
    };
    // Token bytes are joined before invalid UTF-8 is replaced: 3 then 4 give C3 A9, one character,
    // while 3 before "hi" leaves a lone C3 that becomes U+FFFD. The special ids 0 and 6 add no
    // text.
    const Case cases[] = {
        {{}, ""},
        {{0, 6, 0}, ""},
        {{1, 2, 1, 0}, "hi hi"},
        {{3, 4}, "\xC3\xA9"},      // halves of one character, adjacent
        {{3, 1}, "\xEF\xBF\xBDhi"},  // a lone half
        {{5}, "a?b"},              // a plain space is not a mapped character
    };
    for (const auto& c : cases) EXPECT_EQ(decode_bpe_token_ids(t, special, c.ids), c.text);
    // One unknown id fails the whole decode, although id 1 before it is known.
    auto unknown = decode_bpe_token_ids(t, special, std::vector<std::uint32_t>{1, 7});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "Native ASR session failed: FireRedASR2-LLM tokenizer id 7 is not in vocab.");
}

TEST(GgufTokenIdChecked, TheLastIdIsInsideAndTheCountIsNot) {
    const auto t = tokenizer();
    EXPECT_TRUE(gguf_token_id_checked(t, 6));
    auto outside = gguf_token_id_checked(t, 7);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().to_string(),
              "Native ASR model pack is unsupported: FireRedASR2-LLM tokenizer token id 7 is out of range for vocab size 7.");
}

TEST(SpmPieceToText, MarkersBecomeSpaces) {
    EXPECT_EQ(spm_piece_to_text("plain"), "plain");
    EXPECT_EQ(spm_piece_to_text("\xE2\x96\x81\xE2\x96\x81"), "  ");
    EXPECT_EQ(spm_piece_to_text("\xE2\x96\x81hello\xE2\x96\x81world"), " hello world");
}

TEST(ExtendPromptTokens, KeepsTheTail) {
    std::vector<std::uint32_t> thirty(30);
    for (std::uint32_t i = 0; i < 30; ++i) thirty[i] = i;
    const std::uint32_t five[] = {30, 31, 32, 33, 34};
    // 30 + 5 is 35 ids for a limit of 32, so the oldest three go and the result runs from 3 to 34.
    auto kept = extend_prompt_tokens(true, thirty, five, 32);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 32u);
    EXPECT_EQ(kept->front(), 3u);
    EXPECT_EQ(kept->back(), 34u);
    std::vector<std::uint32_t> seventy(70, 1);
    EXPECT_EQ(extend_prompt_tokens(true, std::nullopt, seventy, 64)->size(), 64u);
    // With nothing to carry there is no prompt at all, rather than an empty one. With the first
    // argument false, the ids given are ignored.
    EXPECT_FALSE(extend_prompt_tokens(true, std::vector<std::uint32_t>{}, {}, 32));
    EXPECT_FALSE(extend_prompt_tokens(false, thirty, five, 32));
}

TEST(BuildChatmlPrompt, SpeechIdsFollowTheHead) {
    // Every character the prompt needs, as single-character tokens (no merges).
    std::vector<std::string> tokens = {"<|im_start|>", "<|im_end|>", "<|speech|>"};
    std::string mapped;
    gpt2_bytes_to_unicode("user\nassistant\xE8\xAF\xB7\xE8\xBD\xAC\xE5\x86\x99\xE9\x9F\xB3\xE9\xA2\x91\xE4\xB8\xBA\xE6\x96\x87\xE5\xAD\x97", mapped);
    for (size_t i = 0; i < mapped.size();) {
        // Mapped characters end at U+0143, so their UTF-8 form is one or two bytes long.
        size_t n = (static_cast<unsigned char>(mapped[i]) < 0x80) ? 1 : 2;
        std::string ch = mapped.substr(i, n);
        // Repeated characters, such as the s of "user" and "assistant", are added once, so each
        // has a single id.
        if (std::find(tokens.begin(), tokens.end(), ch) == tokens.end()) tokens.push_back(ch);
        i += n;
    }
    auto t = *build_bpe_tokenizer(tokens, {}, "FireRedASR2-LLM", "FireRedASR2-LLM");
    auto prompt = build_chatml_prompt(t, 2, 3);
    ASSERT_TRUE(prompt) << prompt.error().value_or("no text");
    auto head = encode_with_gguf_bpe_tokenizer(t, "<|im_start|>user\n");
    ASSERT_TRUE(head);
    // The head is the start token plus the five characters of "user\n", 6 ids. Speech ids then
    // fill 6 to 8, the instruction 9 to 32, and the end token sits at 33.
    EXPECT_EQ(prompt->audio_start, head->size());
    EXPECT_EQ(prompt->audio_tokens, 3u);
    EXPECT_EQ(prompt->ids[0], 0);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(prompt->ids[prompt->audio_start + i], 2);
    EXPECT_EQ(prompt->ids[prompt->audio_start + 3 + 24], 1) << "the instruction is 24 bytes, one token each, then <|im_end|>";
    auto none = build_chatml_prompt(t, 2, 0);
    ASSERT_FALSE(none);
    // Zero speech tokens fail with an error that carries no message, unlike a failure that has a
    // text to report.
    EXPECT_FALSE(none.error());
}

}  // namespace
}  // namespace vestral::decoding
