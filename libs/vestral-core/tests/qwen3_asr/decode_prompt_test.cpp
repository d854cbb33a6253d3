// The ChatML prompt around the audio pads, its refusals and long-form trimming, and the
// prepare-time plan of the self-attention cache.
#include <gtest/gtest.h>

#include "models/qwen/decode_prompt.h"
#include "models/qwen/decoder_state_plan.h"
#include "tokenizer_fixture.h"

namespace vestral::models::qwen {
namespace {

using namespace test;
using Ids = std::vector<std::uint32_t>;

// Built on the first call and kept for the whole program, so tests can pass its address to the
// prompt builder and planner without thinking about lifetime.
const Qwen3AsrTokenizer& tokenizer() {
    static const Qwen3AsrTokenizer t = *load_qwen3_asr_tokenizer(qwen_tokenizer_metadata());
    return t;
}

// The expected ids are spelled as characters because the fixture's vocabulary gives a single byte
// the id of its own value. The prefix holds 17 ids and ends in kAudioStart, so the first audio pad
// sits at index 17.
const Ids kPrefix = {kImStart, 's', 'y', 's', 't', 'e', 'm', '\n', kImEnd, '\n', kImStart, 'u', 's', 'e', 'r', '\n', kAudioStart};
const Ids kTail = {kImEnd, '\n', kImStart, 'a', 's', 's', 'i', 's', 't', 'a', 'n', 't', '\n'};

// The newline between kAudioEnd and the context exists only when there is a context. Without one
// the suffix is 1 + 13 = 14 ids; with {'a', kQz} it is 17, the newline included. That newline also
// counts against the long-form token budget tested below.
Ids suffix_with(const Ids& context) {
    Ids out{kAudioEnd};
    if (!context.empty()) out.push_back('\n');
    out.insert(out.end(), context.begin(), context.end());
    out.insert(out.end(), kTail.begin(), kTail.end());
    return out;
}

// Three pads and no context give 17 + 3 + 14 = 34 ids.
Ids prompt_of(std::size_t pads, const Ids& context) {
    Ids out = kPrefix;
    out.insert(out.end(), pads, kAudioPad);
    const Ids suffix = suffix_with(context);
    out.insert(out.end(), suffix.begin(), suffix.end());
    return out;
}

// Leaving out `long_form` gives an empty optional, so the prompt goes in without long-form
// trimming.
registry::TranscriptionOptions with_prompt(std::optional<std::string> prompt, std::optional<registry::LongFormContext> long_form = {}) {
    registry::TranscriptionOptions o;
    o.prompt = std::move(prompt);
    o.long_form_context = long_form;
    return o;
}

// The span must cover exactly the pads, because those are the positions that audio embeddings take
// over: with three pads it starts at 17 and is 3 long, with kAudioStart just before it and
// kAudioEnd just after.
TEST(Qwen3AsrDecodePrompt, ChatMlAroundThePads) {
    const Qwen3AsrModelConfig config = tiny_qwen_config();
    auto plain = build_qwen3_asr_decode_prompt(config, &tokenizer(), 3, with_prompt(std::nullopt));
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_EQ(plain->token_ids, prompt_of(3, {}));
    EXPECT_EQ(plain->audio_span_start, kPrefix.size());
    EXPECT_EQ(plain->audio_span_len, 3u);

    // Blanks and the line break around the prompt are trimmed before tokenizing, and "qz" merges
    // into one token, so "  aqz \n" adds two context ids.
    auto context = build_qwen3_asr_decode_prompt(config, &tokenizer(), 1, with_prompt("  aqz \n"));
    ASSERT_TRUE(context) << context.error().to_string();
    EXPECT_EQ(context->token_ids, prompt_of(1, {'a', kQz}));
}

TEST(Qwen3AsrDecodePrompt, BareFormAndRefusals) {
    const Qwen3AsrModelConfig config = tiny_qwen_config();
    // A null tokenizer is accepted as long as there is no text to encode. A prompt of blanks
    // counts as none, so the result is the four-id form without ChatML turns, and its pads start
    // at index 1.
    auto bare = build_qwen3_asr_decode_prompt(config, nullptr, 2, with_prompt("   "));
    ASSERT_TRUE(bare) << bare.error().to_string();
    EXPECT_EQ(bare->token_ids, (Ids{kAudioStart, kAudioPad, kAudioPad, kAudioEnd}));
    EXPECT_EQ(bare->audio_span_start, 1u);

    // A blank language counts as not given, whereas "en" below is refused.
    registry::TranscriptionOptions blank_language;
    blank_language.language = "  ";
    EXPECT_TRUE(build_qwen3_asr_decode_prompt(config, &tokenizer(), 1, blank_language));

    registry::TranscriptionOptions english;
    english.language = "en";
    // Each case breaks one condition and leaves the others valid, so the expected text can come
    // from that check alone: text without a tokenizer, a language, and zero audio frames.
    struct Case {
        const Qwen3AsrTokenizer* tokenizer;
        std::size_t frames;
        registry::TranscriptionOptions options;
        std::string text;
    } cases[] = {
        {nullptr, 2, with_prompt("hello"),
         "qwen3-asr decode prompt currently does not support request option 'prompt': text prompt tokenization requires GGUF tokenizer metadata"},
        {&tokenizer(), 1, english,
         "qwen3-asr decode prompt currently does not support request option 'language': " + std::string(kQwen3AsrLanguageRefusal)},
        {&tokenizer(), 0, {}, "qwen3-asr decode prompt requires at least one audio frame token"},
    };
    for (const auto& c : cases) {
        auto refused = build_qwen3_asr_decode_prompt(config, c.tokenizer, c.frames, c.options);
        ASSERT_FALSE(refused) << c.text;
        EXPECT_EQ(refused.error().to_string(), c.text);
    }
}

TEST(Qwen3AsrDecodePrompt, ContextTheVocabularyCannotEncode) {
    // `m` is this test's own copy, so overwriting an entry leaves the shared tokenizer() as it
    // was. Entry 0xE4 stands for the first byte of the three-byte character used below; with "x"
    // in its place that byte has no token. The builder must refuse the prompt, not drop the byte
    // and send a shortened context.
    ggml_runtime::GgufMetadata m = qwen_tokenizer_metadata();
    std::get<std::vector<std::string>>(m.values["tokenizer.ggml.tokens"].v)[0xE4] = "x";
    const Qwen3AsrTokenizer lacking = *load_qwen3_asr_tokenizer(m);
    auto refused = build_qwen3_asr_decode_prompt(tiny_qwen_config(), &lacking, 1, with_prompt("\xE4\xB8\xAD"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "qwen3-asr decode prompt currently does not support request option 'prompt': ChatML prompt tokenization failed");
}

TEST(Qwen3AsrDecodePrompt, LongFormContextKeepsTheTailThatFits) {
    const Qwen3AsrModelConfig config = tiny_qwen_config();
    // `limits` holds, in order, whether trimming is on, how many characters to keep and the token
    // budget. Characters are cut first, from the front, then tokens. With budget 2 the newline
    // takes one and leaves room for kQz alone; with budget 1 nothing fits beside the newline, so
    // the newline goes too.
    struct Case {
        std::string text;
        registry::LongFormContext limits;
        Ids context;
    } cases[] = {
        {"aqz", {true, 10, 3}, {'a', kQz}},       // "\n" + 2 tokens fit
        {"aqz", {true, 10, 2}, {kQz}},            // drop 'a'
        {"aqz", {true, 10, 1}, {}},               // no tail fits
        {"aqz", {true, 0, 100}, {}},              // no characters kept
        {"aqz", {true, 10, 0}, {}},               // no token budget
        {"ab\xC3\xA9", {true, 1, 3}, {0xC3, 0xA9}},  // the last character, whole
        {"aqz", {false, 0, 0}, {'a', kQz}},       // disabled: whole text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " limit " + std::to_string(c.limits.context_char_limit) + " budget " + std::to_string(c.limits.context_token_budget));
        auto prompt = build_qwen3_asr_decode_prompt(config, &tokenizer(), 1, with_prompt(c.text, c.limits));
        ASSERT_TRUE(prompt) << prompt.error().to_string();
        EXPECT_EQ(prompt->token_ids, prompt_of(1, c.context));
    }
    // A budget of UINT64_MAX leaves no room for adding the fixed prompt tokens. The sum has to be
    // reported as an overflow, since a wrapped value would look like a tiny budget and silently
    // drop the context.
    auto overflow = build_qwen3_asr_decode_prompt(config, &tokenizer(), 1, with_prompt("a", registry::LongFormContext{true, 1, UINT64_MAX}));
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().to_string(),
              "qwen3-asr decode prompt currently does not support request option 'prompt': long-form prompt token budget overflowed");
}

// The budget is 12 tokens a second, at least 96, plus 32, and no more than the positions left
// after the prompt. For 1600000 samples, 100 s, that is 1200 + 32 = 1232, cut to 1024 - 20 = 1004.
// A prompt that fills the context gives 0.
TEST(Qwen3AsrGenerationBudget, TwelvePerSecondAtLeastNinetySix) {
    struct Case {
        std::uint64_t samples, prompt, max_positions, budget;
    } cases[] = {
        {16000, 20, 1024, 128},      // 12 tokens, raised to 96
        {480000, 20, 1024, 392},     // 30 s: 360 + 32
        {16001, 20, 1024, 128},
        {1600000, 20, 1024, 1004},   // the context bounds it
        {16000, 1024, 1024, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(qwen3_asr_generation_budget(c.samples, 16000, c.prompt, c.max_positions), c.budget) << c.samples;
    // Arithmetic that does not fit in 64 bits gives no value, which callers can tell apart from
    // the valid answer 0 above.
    EXPECT_EQ(qwen3_asr_generation_budget(UINT64_MAX, 16000, 0, 1024), std::nullopt);
}

TEST(Qwen3AsrDecoderStatePlan, PositionsOfTheInvocationAndTheEnvelope) {
    const Qwen3AsrModelConfig config = tiny_qwen_config();
    const registry::TranscriptionOptions options;
    // The invocation is 1 s of audio; the envelope allows up to 10 s and 8 prompt tokens. The
    // first sizes the logical span, the second the reserve, so a later request within the envelope
    // fits the same cache.
    const Qwen3AsrDecoderStatePlanRequest request{options, {16000, 16000, 1}, {160000, 8, 16000, 1}};
    auto planned = plan_qwen3_asr_decoder_topology(request, config, nullptr);
    ASSERT_TRUE(planned) << planned.error().to_string();
    ASSERT_EQ(planned->states.size(), 1u);
    // Each planned state is a pair: what this request needs, then what is reserved for the
    // envelope. Here they come to 142 and 291 positions.
    const auto& [logical, reserve] = planned->states[0];
    EXPECT_EQ(logical.state_id, kQwen3SelfKvState);
    // Bare prompt: p = 2; 100 rows give 13 positions; 128 generated; the last needs no cache write.
    EXPECT_EQ(logical.positions, 13 + 2 + 128 - 1);
    EXPECT_EQ(logical.hard_cap, 1024u);
    // 10 s: 1000 rows (130 positions), s = 2 + 8 prompt tokens, 120 → 96+32 floor gives 152.
    EXPECT_EQ(reserve.positions, 130 + 10 + 152 - 1);

    auto with_text = plan_qwen3_asr_decoder_topology(request, config, &tokenizer());
    ASSERT_TRUE(with_text) << with_text.error().to_string();
    // With a tokenizer the ChatML text replaces the two bare markers: 13 audio positions, 17 + 14
    // text ids and 128 generated tokens, less the last one, give 171.
    EXPECT_EQ(with_text->states[0].first.positions, 13 + (kPrefix.size() + suffix_with({}).size()) + 128 - 1);

    // One position past the prompt: one token is generated and the cache holds the prompt alone.
    Qwen3AsrModelConfig one_left = config;
    // A context of 16 leaves a single position after the 15 of the prompt, so the budget falls
    // from 128 to 1, and 15 + 1 - 1 = 15 positions are cached.
    one_left.llm_max_positions = 13 + 2 + 1;
    auto filled = plan_qwen3_asr_decoder_topology({options, {16000, 16000, 1}, {16000, 0, 16000, 1}}, one_left, nullptr);
    ASSERT_TRUE(filled) << filled.error().to_string();
    EXPECT_EQ(filled->states[0].first.positions, 13u + 2);
}

TEST(Qwen3AsrDecoderStatePlan, Refusals) {
    Qwen3AsrModelConfig short_context = tiny_qwen_config();
    short_context.llm_max_positions = 15;  // 13 audio positions + the bare prompt's 2
    registry::TranscriptionOptions english;
    english.language = "en";
    const registry::TranscriptionOptions none;
    // The options are held by pointer, so `none` and `english` have to outlive the table.
    struct Case {
        std::string_view name;
        const registry::TranscriptionOptions* options;
        registry::DecoderInvocationShape invocation;
        Qwen3AsrModelConfig config;
        std::string text;
    } cases[] = {
        {"too short", &none, {159, 16000, 1}, tiny_qwen_config(), "qwen3-asr audio is too short after the final mel-row drop"},
        {"fills the context", &none, {16000, 16000, 1}, short_context, "qwen prompt positions 15 exhaust llm_max_positions 15"},
        {"language", &english, {16000, 16000, 1}, tiny_qwen_config(), std::string(kQwen3AsrLanguageRefusal)},
        {"outside the envelope", &none, {16000, 8000, 1}, tiny_qwen_config(), "outside"},
    };
    // In the first case, 16000 samples make 100 rows, that is 160 samples a row, so 159 samples
    // leave no row. The last case has an allowed sample count but a rate of 8000 against the
    // envelope's 16000.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Qwen3AsrDecoderStatePlanRequest request{*c.options, c.invocation, {160000, 0, 16000, 1}};
        auto planned = plan_qwen3_asr_decoder_topology(request, c.config, nullptr);
        ASSERT_FALSE(planned);
        // Searches for a part of the message, so text that a caller puts around the reason does
        // not matter here.
        EXPECT_NE(planned.error().to_string().find(c.text), std::string::npos) << planned.error().to_string();
    }
}

}  // namespace
}  // namespace vestral::models::qwen
