/*
 * Checks the steps that settle a decode before the decoder runs. The token budget turns prompt
 * length, encoder frames and context size into a generation limit and a cache size. The prompt
 * builder picks special tokens from a tokenizer assembled in memory, and a second step appends
 * earlier tokens as far as the context allows. The last test covers how executor errors are worded
 * and mapped to registry errors. Expected token ids are positions in the piece lists, so
 * reordering a list changes the numbers the tests compare with.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/env.h"
#include "models/cohere/decode_prompt.h"
#include "models/cohere/executor_error.h"
#include "models/cohere/switches.h"
#include "models/cohere/token_budget.h"
#include "pack_fixture.h"
#include "test_support.h"

namespace vestral::models::cohere {
namespace {

using vestral::testing::ScopedEnv;

// Folds a result into one string, "budget/cache positions" on success and the error text on
// failure, so that one table can hold accepted and refused cases alike.
std::string budget(std::uint64_t prompt, std::uint64_t frames, std::uint64_t context) {
    auto s = cohere_token_budget(prompt, frames, context);
    return s ? fmt::format("{}/{}", s->budget, s->cache_positions) : s.error().to_string();
}

// The schedule allows 4 tokens per frame, at least 64 and at most 512, and no more than the
// context has left after the prompt. The cache needs prompt + budget - 1 positions, since the last
// generated token is not fed back. For 9 prompt tokens and 100 frames: 400 tokens and 9 + 400 - 1
// = 408 positions.
TEST(CohereTokenBudget, ScheduleAndOverride) {
    ScopedEnv unset(kCohereMaxGeneratedTokensOverride, std::nullopt);
    EXPECT_EQ(budget(9, 10, 1024), "64/72");
    EXPECT_EQ(budget(9, 100, 1024), "400/408");
    EXPECT_EQ(budget(9, 200, 1024), "512/520");
    // Four times 2^62 is 2^64, which wraps to 0 in 64 bits and would then land on the floor of 64.
    // The expected 512 shows that the product has to saturate.
    EXPECT_EQ(budget(9, 1ull << 62, 1024), "512/520");
    // Here the context decides: 70 - 9 leaves 61 of the 400 scheduled tokens, and 9 + 61 - 1 = 69
    // positions.
    EXPECT_EQ(budget(9, 100, 70), "61/69");
    EXPECT_EQ(budget(0, 100, 70), "cohere decode prompt must contain at least one token");
    // A prompt that fills the context exactly is refused, because a budget of zero tokens could
    // not generate anything.
    EXPECT_EQ(budget(9, 100, 9), "cohere decode prompt length 9 exhausts decoder context 9");
    struct Case {
        std::string value;
        std::string expected;
    };
    const std::string invalid = "VESTRAL_COHERE_MAX_GENERATED_TOKENS_OVERRIDE must be a positive integer, got '";
    // The override can lower the schedule but not raise it: 32 replaces 400, while 1000 still
    // gives 400. Surrounding spaces and a leading plus are accepted, and a blank value counts as
    // not set. The last value is 2^64, one more than 64 bits hold, and is refused like any other
    // text that is not a positive integer.
    const std::vector<Case> cases = {
        {"  +32 ", "32/40"}, {"1000", "400/408"}, {"", "400/408"}, {"   ", "400/408"},
        {"0", invalid + "0'"}, {"-5", invalid + "-5'"}, {"+", invalid + "+'"}, {"12a", invalid + "12a'"},
        {"18446744073709551616", invalid + "18446744073709551616'"},
    };
    for (const auto& c : cases) {
        ScopedEnv set(kCohereMaxGeneratedTokensOverride, c.value);
        EXPECT_EQ(budget(9, 100, 1024), c.expected) << "'" << c.value << "'";
    }
}

// Set at run time, the override lives in the engine's overlay and not in the process environment.
TEST(CohereTokenBudget, TheOverlayAloneSetsTheOverride) {
    ScopedEnv unset(kCohereMaxGeneratedTokensOverride, std::nullopt);
    // The overlay has no scope guard here, so the test has to clear it by hand at the end, or
    // later tests in the same process would still see 32. The check in between is an EXPECT, which
    // lets the clearing run even when it fails.
    set_env_overlay(kCohereMaxGeneratedTokensOverride, "32");
    EXPECT_EQ(budget(9, 100, 1024), "32/40");
    set_env_overlay(kCohereMaxGeneratedTokensOverride, std::nullopt);
}

// A piece's position in the list is its token id, from 0 for the end-of-text token to 10 for the
// plain piece. The emotion piece comes last, as id 11, so leaving it out shifts no other id.
CohereTokenizer prompt_tokenizer(bool with_emotion = true) {
    std::vector<std::string> pieces = {"<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<|en|>", "<|de|>",
                                       "<|pnc|>",       "<|nopnc|>",          "<|noitn|>",            "<|notimestamp|>",
                                       "<|nodiarize|>", "\u2581a"};
    if (with_emotion) pieces.push_back("<|emo:undefined|>");
    ggml_runtime::GgufMetadata m;
    m.values["tokenizer.ggml.model"] = {std::string("llama")};
    m.values["tokenizer.ggml.tokens"] = {pieces};
    return *load_cohere_tokenizer(m);
}

TEST(CohereDecodePrompt, SpecialTokens) {
    const auto t = prompt_tokenizer();
    auto prompt = [&](CoherePromptRequest r) { return *build_cohere_decode_prompt(t, r); };
    const auto en = prompt({});
    // In order: start of context, start of transcript, emotion, the language twice, punctuation,
    // then the three "no" tokens. The tests below index into this layout, with the language at 3
    // and 4 and punctuation at 5.
    EXPECT_EQ(en.tokens, (std::vector<std::uint32_t>{1, 2, 11, 3, 3, 5, 7, 8, 9}));
    EXPECT_EQ(en.end_of_text, 0u);
    // The language is trimmed and lower-cased before it is looked up, so " DE " finds the piece
    // with id 4.
    EXPECT_EQ(prompt({.language = " DE "}).tokens[3], 4u);
    // The complete marker anywhere in the prompt text switches the punctuation slot from 5 to 6.
    // The next case lacks the closing bracket and changes nothing.
    EXPECT_EQ(prompt({.prompt_text = "keep <|nopnc|> please"}).tokens[5], 6u);
    EXPECT_EQ(prompt({.prompt_text = "<|nopnc|"}).tokens[5], 5u);
    auto missing = build_cohere_decode_prompt(t, {.language = "xx"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "cohere decode prompt requested language 'xx' but the tokenizer has no '<|xx|>' token");
    const auto short_prompt = *build_cohere_decode_prompt(prompt_tokenizer(false), {});
    // A tokenizer without the emotion piece yields a prompt one token shorter, whereas a missing
    // language piece is an error.
    EXPECT_EQ(short_prompt.tokens, (std::vector<std::uint32_t>{1, 2, 3, 3, 5, 7, 8, 9}));
}

// A request that asks for speaker labels puts the diarize token where the prompt otherwise says
// not to diarize; the rest of the prompt stays as it is.
TEST(CohereDecodePrompt, SpeakerLabelsAskForDiarization) {
    std::vector<std::string> pieces = {"<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<|en|>", "<|pnc|>", "<|noitn|>",
                                       "<|notimestamp|>", "<|nodiarize|>", "<|diarize|>"};
    ggml_runtime::GgufMetadata m;
    m.values["tokenizer.ggml.model"] = {std::string("llama")};
    m.values["tokenizer.ggml.tokens"] = {pieces};
    const auto t = *load_cohere_tokenizer(m);
    for (const bool asked : {false, true}) {
        registry::TranscriptionOptions options;
        options.speaker_labels = asked;
        const auto prompt = *build_cohere_decode_prompt(t, cohere_prompt_request(options));
        EXPECT_EQ(prompt.tokens, (std::vector<std::uint32_t>{1, 2, 3, 3, 4, 5, 6, asked ? 8u : 7u})) << asked;
    }
}

// Earlier tokens go after the base prompt, and the newest are kept. With a context of 448, a base
// of 9 and one position held back for generation, 438 of the 500 fit, so the first one kept is 500
// - 438 = 62. The cap keeps 64, starting at 436.
TEST(CohereDecodePrompt, PreviousContext) {
    const auto base = *build_cohere_decode_prompt(prompt_tokenizer(), {});
    auto h = *read_cohere_hyperparameters(testing::tiny_metadata());
    std::vector<std::uint32_t> previous(500);
    for (std::uint32_t i = 0; i < 500; ++i) previous[i] = i;
    h.decoder_max_ctx = 448;
    auto uncapped = extend_cohere_prompt_with_context(base, {.prompt_token_ids = previous}, h);
    ASSERT_TRUE(uncapped);
    EXPECT_EQ(uncapped->size(), 9u + 438);
    EXPECT_EQ(uncapped->at(9), 62u);
    EXPECT_EQ(uncapped->back(), 499u);
    auto capped = extend_cohere_prompt_with_context(base, {.prompt_token_ids = previous, .cap_previous_context = true}, h);
    EXPECT_EQ(capped->size(), 9u + 64);
    EXPECT_EQ(capped->at(9), 436u);
    // Nine base tokens and the one reserved position fill a context of 10, so not even a single
    // earlier token fits.
    h.decoder_max_ctx = 10;
    auto refused = extend_cohere_prompt_with_context(base, {.prompt_token_ids = std::vector<std::uint32_t>{5}}, h);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "cohere base prompt length 9 leaves no generation budget in decoder context 10");
    // With no earlier tokens the base comes back unchanged, even in the context that was refused
    // just above.
    EXPECT_EQ(extend_cohere_prompt_with_context(base, {}, h), base.tokens);
    EXPECT_EQ(extend_cohere_prompt_with_context({}, {}, h).error().to_string(), "cohere decode prompt must contain at least one base token");
}

// The request's cap flag reaches the prompt; a carrying request hands on its context and tokens.
TEST(CohereDecodePrompt, PreviousContextOptions) {
    const auto base = *build_cohere_decode_prompt(prompt_tokenizer(), {});
    auto h = *read_cohere_hyperparameters(testing::tiny_metadata());
    h.decoder_max_ctx = 448;
    std::vector<std::uint32_t> previous(100);
    for (std::uint32_t i = 0; i < 100; ++i) previous[i] = i;
    const std::vector<std::uint32_t> generated = {7, 8, 9};
    struct Case {
        std::optional<registry::PreviousContextOptions> options;
        std::optional<std::vector<std::uint32_t>> previous;
        std::size_t prompt_len;
        std::optional<std::size_t> next_len;  // none: nothing handed on
    };
    // Carrying does not shorten the current prompt, which still takes all 100 tokens. What is
    // handed on is the last 64 of earlier plus generated tokens: 100 + 3 = 103, so the first 39
    // drop out. A shorter history is handed on whole, 2 + 3 = 5.
    const Case cases[] = {
        {std::nullopt, previous, 9 + 100, std::nullopt},
        {registry::PreviousContextOptions{.cap = true}, previous, 9 + 64, std::nullopt},
        {registry::PreviousContextOptions{.carry = true}, previous, 9 + 100, 64},
        {registry::PreviousContextOptions{.carry = true}, std::vector<std::uint32_t>{1, 2}, 9 + 2, 5},
        {registry::PreviousContextOptions{.carry = true}, std::nullopt, 9, 3},
    };
    for (const Case& c : cases) {
        registry::TranscriptionOptions o;
        o.prompt_token_ids = c.previous;
        o.previous_context = c.options;
        auto prompt = extend_cohere_prompt_with_context(base, cohere_prompt_request(o), h);
        ASSERT_TRUE(prompt);
        EXPECT_EQ(prompt->size(), c.prompt_len);
        const auto next = cohere_next_previous_context(o, generated);
        ASSERT_EQ(next.has_value(), c.next_len.has_value()) << c.prompt_len;
        if (!next) continue;
        EXPECT_EQ(next->size(), *c.next_len);
        EXPECT_TRUE(std::equal(generated.begin(), generated.end(), next->end() - 3)) << "the generated tokens come last";
        if (c.previous) {
            // The front of the list must be the earlier token that follows the dropped ones, index
            // 100 + 3 - 64 = 39 in the long case and 2 + 3 - 5 = 0 in the short one.
            EXPECT_EQ(next->front(), c.previous->at(c.previous->size() + 3 - next->size()));
        }
    }
    registry::TranscriptionOptions carrying;
    carrying.previous_context = registry::PreviousContextOptions{.carry = true};
    EXPECT_FALSE(cohere_next_previous_context(carrying, {})) << "an empty list is none";
}

TEST(CohereExecutorError, RegistryForms) {
    // This id differs from the required one in letter case alone, and the message has to show both
    // spellings for the mismatch to be understood.
    constexpr std::string_view kRequested = "GGML-family-cohere-transcribe-runtime-v1";
    const auto mismatch = map_cohere_executor_error(CohereExecutorError::adapter_mismatch(std::string(kRequested)), kRequested);
    EXPECT_EQ(mismatch.to_string(),
              "ggml executor 'cohere-transcribe.ggml-executor.v1' failed for adapter 'GGML-family-cohere-transcribe-runtime-v1': "
              "cohere-transcribe ggml executor requires adapter 'ggml-family-cohere-transcribe-runtime-v1', got "
              "'GGML-family-cohere-transcribe-runtime-v1'");
    const auto full = map_cohere_executor_error(CohereExecutorError::serve_batch_unavailable(true, "queue full"), kCohereAdapterId);
    // A full queue keeps its own error kind, so a caller can read the retry flag and the reason
    // without parsing text.
    const auto* unavailable = std::get_if<registry::ExecutorBindingError::ServeBatchUnavailable>(&full.kind);
    ASSERT_NE(unavailable, nullptr);
    EXPECT_TRUE(unavailable->retryable);
    EXPECT_EQ(unavailable->reason, "queue full");
    EXPECT_EQ(fmt_cohere_executor_error(CohereExecutorError::runtime_ownership("unified-runtime", "gone")),
              "cohere-transcribe unified-runtime runtime ownership failed: gone");
    EXPECT_EQ(fmt_cohere_executor_error(CohereExecutorError::decoder("x")), "cohere-transcribe ggml executor decoder failed: x");
}

}  // namespace
}  // namespace vestral::models::cohere
