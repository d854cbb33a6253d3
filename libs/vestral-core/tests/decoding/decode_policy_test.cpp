/*
 * Checks how a policy id becomes decoding settings and how those settings shape the output text
 * and the prompt. The ids are looked up in a table of expected components, and the text rules are
 * run on short examples. The prompt tests pass a looked-up policy to build_decode_policy_prompt
 * together with prompt ids, a tokenizer and optional phrases. FakeTokenizer supplies fixed ids and
 * can hide its audio markers, so the expected lists and refusals can be worked out by hand.
 */
#include "decoding/decode_policy.h"

#include <gtest/gtest.h>

#include "decoding/decode_policy_prompt.h"

namespace vestral::decoding {
namespace {

using Rule = DecodeTextRule;

TEST(DecodePolicyLookup, TheThirteenIds) {
    // One row per policy id with the components it must yield. The three CTC rows have a blank id
    // and no trace; the ten seq2seq rows have no blank and use the debug trace.
    const struct {
        std::string_view id;
        DecodePolicyKind kind;
        std::optional<std::uint32_t> blank;
        bool markers, whisper, aux_flag;
        Rule rule;
        DecodeTraceKind trace;
        std::uint8_t aux_mode;
    } table[] = {
        {"whisper.greedy.seq2seq.v1", DecodePolicyKind::Seq2SeqGreedyV0, {}, false, true, false, Rule::KeepText, DecodeTraceKind::Seq2SeqDebugTrace, 2},
        {"qwen3-asr.greedy.seq2seq.v1", DecodePolicyKind::Seq2SeqGreedyV0, {}, true, false, false, Rule::AfterAsrTextMarker, DecodeTraceKind::Seq2SeqDebugTrace, 1},
        {"cohere-transcribe.greedy.seq2seq.v1", DecodePolicyKind::Seq2SeqGreedyV0, {}, false, false, true, Rule::KeepText, DecodeTraceKind::Seq2SeqDebugTrace, 2},
        {"moonshine.greedy.seq2seq.v1", DecodePolicyKind::Seq2SeqGreedyV0, {}, false, false, true, Rule::KeepText, DecodeTraceKind::Seq2SeqDebugTrace, 0},
        {"firered-aed.greedy.seq2seq.v0", DecodePolicyKind::Seq2SeqGreedyV0, {}, false, false, true, Rule::KeepText, DecodeTraceKind::Seq2SeqDebugTrace, 0},
        {"firered-llm.greedy.seq2seq.v0", DecodePolicyKind::Seq2SeqGreedyV0, {}, false, false, true, Rule::KeepText, DecodeTraceKind::Seq2SeqDebugTrace, 0},
        {"funasr-nano.greedy.seq2seq.v0", DecodePolicyKind::Seq2SeqGreedyV0, {}, false, false, true, Rule::StripMarkup, DecodeTraceKind::Seq2SeqDebugTrace, 0},
        {"mimo-asr.greedy.seq2seq.v0", DecodePolicyKind::Seq2SeqGreedyV0, {}, false, false, true, Rule::KeepText, DecodeTraceKind::Seq2SeqDebugTrace, 0},
        {"moss-transcribe-diarize.greedy.seq2seq.v0", DecodePolicyKind::Seq2SeqGreedyV0, {}, false, false, false, Rule::KeepText, DecodeTraceKind::Seq2SeqDebugTrace, 0},
        {"granite-speech.greedy.seq2seq.v0", DecodePolicyKind::Seq2SeqGreedyV0, {}, false, false, false, Rule::KeepText, DecodeTraceKind::Seq2SeqDebugTrace, 0},
        {"parakeet-ctc.greedy.ctc.v0", DecodePolicyKind::CtcGreedyV0, 1024, false, false, false, Rule::KeepText, DecodeTraceKind::NoTrace, 1},
        {"wav2vec2-ctc.greedy.ctc.v0", DecodePolicyKind::CtcGreedyV0, 0, false, false, false, Rule::KeepText, DecodeTraceKind::NoTrace, 1},
        {"sensevoice.greedy.ctc.v0", DecodePolicyKind::CtcGreedyV0, 0, false, false, false, Rule::KeepText, DecodeTraceKind::NoTrace, 1},
    };
    for (const auto& row : table) {
        auto p = lookup_decode_policy(row.id);
        ASSERT_TRUE(p) << row.id;
        // Compares the whole struct, so a change to one component of one policy fails here. The
        // fields follow the struct's order, not the table's. The extra parentheses keep the macro
        // from splitting the braces at their commas.
        EXPECT_EQ(*p, (DecodePolicyComponents{row.blank, row.id, row.kind, row.markers, row.whisper, row.aux_flag, row.rule,
                                              row.trace, row.aux_mode}))
            << row.id;
    }
    // Ids must match exactly: a capital letter, a trailing space, a missing part or an empty
    // string is unknown, and the message quotes the id unchanged.
    for (std::string_view bad : {"Whisper.greedy.seq2seq.v1", "", "whisper.greedy.seq2seq.v1 ", "whisper.greedy.v1"}) {
        auto p = lookup_decode_policy(bad);
        ASSERT_FALSE(p);
        EXPECT_EQ(arch::fmt_builtin_registry_error(p.error()), "unknown builtin decode policy '" + std::string(bad) + "'");
    }
}

// StripMarkup drops closed <...> and [...] spans, "/sil" and "endofbreak", then closes up the
// spaces left behind. A removed "&" leaves no space ("a&b" gives "ab"), while "FFFF" turns into
// one. AfterAsrTextMarker cuts after the first marker, keeps later ones and trims; without a
// marker it trims the whole text. KeepText leaves even outer spaces alone.
TEST(DecodeTextRules, Examples) {
    const struct {
        Rule rule;
        std::string_view in, out;
    } cases[] = {
        {Rule::StripMarkup, "<|zh|>hello [noise] world/sil  endofbreak", "hello world"},
        {Rule::StripMarkup, "a & b \xEF\xBD\x9C c", "a b c"},
        {Rule::StripMarkup, "a&b", "ab"},
        {Rule::StripMarkup, "\xEF\xBC\xAFk\xEF\xBC\x8F|x", "k\xEF\xBC\x8Fx"},  // U+FF2F goes, U+FF0F stays
        {Rule::StripMarkup, "aFFFFb<open", "a b<open"},
        {Rule::AfterAsrTextMarker, "language English<asr_text> Hello. ", "Hello."},
        {Rule::AfterAsrTextMarker, " Hello ", "Hello"},
        {Rule::AfterAsrTextMarker, "a<asr_text>b<asr_text>c", "b<asr_text>c"},
        {Rule::KeepText, "  spaced  ", "  spaced  "},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_decode_text_policy(c.rule, c.in), c.out) << c.in;
    // Spans do not nest: the first "<" pairs with the first ">", so "<a<b>" goes and "c>" stays.
    // An opener without a closer is kept as text.
    EXPECT_EQ(strip_delimited_spans("<a<b>c>", '<', '>'), "c>");
    EXPECT_EQ(strip_delimited_spans("x<y", '<', '>'), "x<y");
    EXPECT_EQ(strip_delimited_spans("[a]b[c]", '[', ']'), "b");
}

// Whisper-like ids: eot 50, sot 51, transcribe 52, no-timestamps 53, "<|startofprev|>" 54,
// "<|en|>" 55, " " 56, and audio markers 60/61 when present.
class FakeTokenizer : public DecodePolicyTokenizer {
public:
    // Clearing this hides both audio ids. Clearing the flag below hides just the end id, so each
    // missing-token message can be reached.
    bool with_markers = true;
    bool with_audio_end = true;
    std::optional<std::uint32_t> audio_pad_token_id() const override { return with_markers ? std::optional(60u) : std::nullopt; }
    std::optional<std::uint32_t> audio_end_token_id() const override {
        return with_markers && with_audio_end ? std::optional(61u) : std::nullopt;
    }
    std::optional<std::uint32_t> sot_token_id() const override { return 51; }
    std::optional<std::uint32_t> transcribe_token_id() const override { return 52; }
    std::optional<std::uint32_t> no_timestamps_token_id() const override { return 53; }
    // Knows three texts. Another language tag would get no id and so could not appear in a
    // suppression list.
    std::optional<std::uint32_t> token_to_id(std::string_view text) const override {
        if (text == "<|startofprev|>") return 54;
        if (text == "<|en|>") return 55;
        if (text == " ") return 56;
        return std::nullopt;
    }
    // Gives the three outcomes a caller must handle: an error for "bad", no encoding for "none",
    // and otherwise one sequence holding one id, the length of the text. "abc" becomes {{3}},
    // which makes the expected entries easy to derive.
    PhraseEncoding encode_phrase(std::string_view text) const override {
        if (text == "bad") return std::unexpected(std::string("no such word"));
        if (text == "none") return std::optional<TokenSequences>{};
        return std::optional<TokenSequences>{TokenSequences{{static_cast<std::uint32_t>(text.size())}}};
    }
};

// After the prompt come the vocabulary size, the generation limit and the end token, in the order
// of the struct's fields.
Seq2SeqDecodeOptions options(std::vector<std::uint32_t> prompt) { return {std::move(prompt), 100, 20, 50}; }

TEST(DecodePolicyPrompt, WhisperSuppressionLists) {
    FakeTokenizer t;
    auto whisper = *lookup_decode_policy("whisper.greedy.seq2seq.v1");
    auto r = build_decode_policy_prompt(whisper, options({51, 70, 52, 53}), t, std::nullopt);
    ASSERT_TRUE(r);
    // The ids after sot in the prompt (70, 52, 53) join the five fixed ids 51 to 55. The result is
    // sorted and 52 and 53 appear once, which leaves six ids.
    EXPECT_EQ(r->suppressed_ids, (std::vector<std::uint32_t>{51, 52, 53, 54, 55, 70}));
    // The end token and the single space are barred at the first step and are absent from the
    // general list, so they stay available later.
    EXPECT_EQ(r->first_step_suppressed_ids, (std::vector<std::uint32_t>{50, 56}));
    EXPECT_TRUE(r->extra_stop_token_ids.empty());
    EXPECT_EQ(r->prompt_tokens, (std::vector<std::uint32_t>{51, 70, 52, 53}));
    EXPECT_EQ(r->vocab_size, 100u);
    EXPECT_EQ(r->max_generated_tokens, 20u);
    EXPECT_EQ(r->eot_token_id, 50u);
    // Without the sot id in the prompt only the five fixed ids remain.
    auto plain = build_decode_policy_prompt(whisper, options({7, 8, 9}), t, std::nullopt);
    EXPECT_EQ(plain->suppressed_ids, (std::vector<std::uint32_t>{51, 52, 53, 54, 55}));
    // Sot as the last prompt id: nothing follows it.
    EXPECT_EQ(build_decode_policy_prompt(whisper, options({7, 51}), t, std::nullopt)->suppressed_ids.size(), 5u);
}

// The tokenizer is degraded step by step, so the order of the changes matters: first both markers
// are there, then the end marker is gone, then both are.
TEST(DecodePolicyPrompt, AudioMarkersAndTheirAbsence) {
    FakeTokenizer t;
    auto qwen = *lookup_decode_policy("qwen3-asr.greedy.seq2seq.v1");
    auto r = build_decode_policy_prompt(qwen, options({1}), t, std::nullopt);
    ASSERT_TRUE(r);
    // The pad id comes before the end id. Both are extra stops, in addition to the end token given
    // in the options.
    EXPECT_EQ(r->extra_stop_token_ids, (std::vector<std::uint32_t>{60, 61}));
    // The fixed suppression ids belong to the whisper policy. This tokenizer offers them here too,
    // but they must not be used.
    EXPECT_TRUE(r->suppressed_ids.empty());
    EXPECT_TRUE(r->first_step_suppressed_ids.empty());
    t.with_audio_end = false;
    EXPECT_EQ(arch::fmt_builtin_registry_error(build_decode_policy_prompt(qwen, options({1}), t, std::nullopt).error()),
              "builtin decode policy 'qwen3-asr.greedy.seq2seq.v1' requires special token 'audio_end_token_id', but it was not available");
    // Now both ids are missing, and the message names the pad token, so that one is looked up
    // first.
    t.with_markers = false;
    EXPECT_EQ(arch::fmt_builtin_registry_error(build_decode_policy_prompt(qwen, options({1}), t, std::nullopt).error()),
              "builtin decode policy 'qwen3-asr.greedy.seq2seq.v1' requires special token 'audio_pad_token_id', but it was not available");
}

TEST(DecodePolicyPrompt, PhraseBiasEncodingAndItsRefusals) {
    FakeTokenizer t;
    auto moss = *lookup_decode_policy("moss-transcribe-diarize.greedy.seq2seq.v0");
    // A negative weight is accepted as well as a positive one, and the entries keep the order of
    // the phrases.
    auto r = build_decode_policy_prompt(moss, options({1}), t, std::vector<BiasPhrase>{{"abc", 2.0f}, {"de", -1.0f}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->phrase_bias.entries(), (std::vector<PhraseBiasEntry>{{{{3}}, 2.0f}, {{{2}}, -1.0f}}));
    // One phrase without an encoding refuses the whole list, even after a good one. A zero weight
    // is refused with the message for an empty sequence, although "ok" does encode, to {{2}}.
    const struct {
        std::vector<BiasPhrase> phrases;
        std::string text;
    } refusals[] = {
        {{{"ok", 1.0f}, {"none", 1.0f}}, "builtin decode policy 'moss-transcribe-diarize.greedy.seq2seq.v0' cannot encode phrase-bias entries"},
        {{{"bad", 1.0f}}, "builtin decode policy 'moss-transcribe-diarize.greedy.seq2seq.v0' phrase-bias tokenization failed: no such word"},
        {{{"ok", 0.0f}},
         "builtin decode policy 'moss-transcribe-diarize.greedy.seq2seq.v0' phrase-bias tokenization failed: tokenizer produced an "
         "empty phrase-bias token sequence"},
    };
    for (const auto& c : refusals) {
        auto e = build_decode_policy_prompt(moss, options({1}), t, c.phrases);
        ASSERT_FALSE(e);
        EXPECT_EQ(arch::fmt_builtin_registry_error(e.error()), c.text);
    }
    // A tokenizer without a phrase encoder cannot take phrases, but an empty list is fine.
    DecodePolicyTokenizer bare;
    EXPECT_TRUE(build_decode_policy_prompt(moss, options({1}), bare, std::vector<BiasPhrase>{}));
    EXPECT_FALSE(build_decode_policy_prompt(moss, options({1}), bare, std::vector<BiasPhrase>{{"x", 1.0f}}));
}

}  // namespace
}  // namespace vestral::decoding
