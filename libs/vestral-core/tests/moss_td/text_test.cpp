// The text side of MOSS: tokenizer, the prompt with its time markers, the speaker-segment parser
// and the joining of segment texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "decoding/text_join.h"
#include "models/moss_td/decoder/decode_prompt.h"
#include "models/moss_td/executor/speaker_segments.h"
#include "models/moss_td/tokenizer/tokenizer.h"
#include "text_fixture.h"

namespace vestral::models::moss_td {
namespace {

using test::kAudioPad;

MossTdTokenizer tokenizer() {
    auto t = load_moss_td_tokenizer(test::pack_metadata());
    // The error is read only on failure, since a loaded result holds none.
    EXPECT_TRUE(t) << (t ? "" : t.error().to_string());
    return std::move(*t);
}

TEST(MossTdTokenizer, LoadsIdsAndDecodesWithoutSpecials) {
    const MossTdTokenizer t = tokenizer();
    EXPECT_EQ(t.im_start_token_id, test::kImStart);
    EXPECT_EQ(t.im_end_token_id, test::kImEnd);
    // A byte token's id is the byte itself, so the digit 7 is found at its ASCII code, 55.
    EXPECT_EQ(t.digit_token_ids[7], static_cast<std::uint32_t>('7'));
    // Three specials surround one merged token and one byte token, and only the last two kinds
    // leave text behind.
    const std::uint32_t ids[] = {test::kImStart, test::kHelloId, kAudioPad, test::kImEnd, '!'};
    EXPECT_EQ(decode_moss_td_token_text(t, ids).value(), "hi!");
    // A continuation byte with no lead byte is not valid UTF-8, so it comes out as U+FFFD, whose
    // three bytes are EF BF BD.
    const std::uint32_t lone_continuation[] = {0x80};
    EXPECT_EQ(decode_moss_td_token_text(t, lone_continuation).value(), "\xEF\xBF\xBD");
    // The first id past the end: the vocabulary has 262 entries, so 261 is the last that decodes.
    const std::uint32_t outside[] = {static_cast<std::uint32_t>(t.bpe.tokens.size())};
    EXPECT_EQ(decode_moss_td_token_text(t, outside).error().to_string(),
              fmt::format("Native ASR session failed: MOSS-Transcribe-Diarize tokenizer id {} is not in vocab.", t.bpe.tokens.size()));
}

TEST(MossTdTokenizer, RefusesBrokenPacks) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the edits capture nothing.
        void (*edit)(ggml_runtime::GgufMetadata&);
        const char* text;
    };
    // Each row makes one edit to an intact pack. Putting "77" in slot 55 leaves no entry that is
    // the lone digit 7, and pad id 262 is one past the last id, 261.
    const Case cases[] = {
        {"llama", [](ggml_runtime::GgufMetadata& m) { m.values["tokenizer.ggml.model"] = {std::string("llama")}; },
         "moss-transcribe-diarize GGUF tokenizer key 'tokenizer.ggml.model' must be 'gpt2', got 'llama'"},
        {"digit", [](ggml_runtime::GgufMetadata& m) { std::get<std::vector<std::string>>(m.values["tokenizer.ggml.tokens"].v)['7'] = "77"; },
         "moss-transcribe-diarize tokenizer vocab is missing a single-token entry for digit '7'"},
        {"pad", [](ggml_runtime::GgufMetadata& m) { m.values["moss_td.llm.audio_pad_token_id"] = {std::uint32_t{262}}; },
         "MOSS-Transcribe-Diarize tokenizer token id 262 is out of range for vocab size 262"},
        {"im_end", [](ggml_runtime::GgufMetadata& m) { std::get<std::vector<std::string>>(m.values["tokenizer.ggml.tokens"].v)[test::kImEnd] = "x"; },
         "moss-transcribe-diarize tokenizer vocab has no '<|im_end|>' entry"},
    };
    for (const Case& c : cases) {
        // A new pack for each case keeps one edit from hiding the next.
        ggml_runtime::GgufMetadata m = test::pack_metadata();
        c.edit(m);
        auto t = load_moss_td_tokenizer(m);
        // Stops the test here if the load succeeds, because the next line reads the error.
        ASSERT_FALSE(t) << c.name;
        EXPECT_EQ(t.error().to_string(), fmt::format("Native ASR model pack is unsupported: {}.", c.text)) << c.name;
    }
    // The model name is matched without regard to case or surrounding blanks, so " GPT2 " loads
    // where "llama" is refused.
    ggml_runtime::GgufMetadata shouted = test::pack_metadata();
    shouted.values["tokenizer.ggml.model"] = {std::string(" GPT2 ")};
    EXPECT_TRUE(load_moss_td_tokenizer(shouted));
}

// The audio span of the prompt as text: P for a pad, the digit for a marker digit.
std::string span_of(const MossTdTokenizer& t, const MossTdDecodePrompt& p) {
    std::string out;
    bool inside = false;
    // Each token inside the span gives one character, so the length of the result is the span's
    // token count. The cast turns a marker digit's id into its character because byte ids equal
    // byte values.
    for (std::uint32_t id : p.token_ids) {
        if (id == t.audio_start_token_id) inside = true;
        else if (id == t.audio_end_token_id) inside = false;
        else if (inside) out += id == kAudioPad ? 'P' : static_cast<char>(id);
    }
    return out;
}

// The marker value grows by 5 for each 62 pads, and each of its digits is a token of its own. A
// marker is written only when another pad follows: 62 and 124 pads end without one, while 63 and
// 125 have "5" and "10" before their last pad. With 313 = 5 * 62 + 3 pads the last marker is 25,
// followed by 3 pads.
TEST(MossTdDecodePrompt, WritesAMarkerAfterEvery62Pads) {
    const MossTdTokenizer t = tokenizer();
    const auto fixed = count_moss_td_prompt_fixed_tokens(t).value();
    auto pads = [](std::size_t n) { return std::string(n, 'P'); };
    const std::pair<std::size_t, std::string> rows[] = {
        {1, pads(1)},
        {62, pads(62)},
        {63, pads(62) + "5" + pads(1)},
        {124, pads(62) + "5" + pads(62)},
        {125, pads(62) + "5" + pads(62) + "10" + pads(1)},
        {313, pads(62) + "5" + pads(62) + "10" + pads(62) + "15" + pads(62) + "20" + pads(62) + "25" + pads(3)},
    };
    for (const auto& [n, body] : rows) {
        const auto prompt = build_moss_td_decode_prompt(t, n).value();
        EXPECT_EQ(span_of(t, prompt), body) << n;
        // Marker digits count towards the prompt length: 125 pads bring 128 tokens, from 125 pads,
        // one digit for 5 and two for 10.
        EXPECT_EQ(prompt.token_ids.size(), fixed + body.size()) << n;
        // The positions cover the pads alone, without marker digits, and the loop below indexes
        // them up to n.
        ASSERT_EQ(prompt.audio_positions.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(prompt.token_ids[prompt.audio_positions[i]], kAudioPad);
            if (i > 0) {
                EXPECT_GT(prompt.audio_positions[i], prompt.audio_positions[i - 1]);
            }
        }
    }
    const auto one = build_moss_td_decode_prompt(t, 1).value();
    EXPECT_EQ(one.token_ids.front(), test::kImStart);
    // The first pad directly follows the start token, with no marker at time zero.
    EXPECT_EQ(one.token_ids[one.audio_positions[0] - 1], t.audio_start_token_id);
    EXPECT_EQ(build_moss_td_decode_prompt(t, 0).error().to_string(), "moss-transcribe-diarize decode prompt requires at least one audio token");
}

// The speaker goes into two fields, which the parser is expected to fill alike.
config::Segment seg(float start, float end, std::string text, std::optional<std::string> speaker) {
    return {start, end, std::move(text), speaker, speaker, {}, {}, {}};
}

TEST(MossTdSpeakerSegments, ParsesSpansAndFallsBackOnBrokenGrammar) {
    struct Case {
        const char* text;
        float duration;
        bool end_from_segments;
        std::vector<config::Segment> segments;
        float end_seconds;
    };
    const std::string s1 = "SPEAKER_01", s2 = "SPEAKER_02";
    // A second speaker marker inside a span replaces the first, and spans may overlap, as with 2.0
    // and then 1.5. An unclosed tail ends at the duration, or at its own start when the end is
    // taken from segments. Broken grammar gives one segment without a speaker over the whole
    // duration: recognised markers vanish, while unrecognised ones such as [laughs], [inf] or an
    // unclosed bracket stay as text. A negative duration counts as 0.
    const Case cases[] = {
        {"[0.00][S01]Hello there.[2.50][2.60][S02]Hi![4.00]", 5, false, {seg(0, 2.5f, "Hello there.", s1), seg(2.6f, 4, "Hi!", s2)}, 5},
        {"[0.0][S1]a [S2]b[1.0]", 5, false, {seg(0, 1, "a b", s2)}, 5},
        {"[0.0][S01]tail", 5, false, {seg(0, 5, "tail", s1)}, 5},
        {"[0.0][S01]tail", 5, true, {seg(0, 0, "tail", s1)}, 0},
        {"[0.0][S01]a[2.0][1.5][S02]b[3.0]", 5, false, {seg(0, 2, "a", s1), seg(1.5f, 3, "b", s2)}, 5},
        {"[0.0][S01]a[2.0][S02]b[1.0]", 5, false, {seg(0, 5, "ab", std::nullopt)}, 5},
        {"[0.0][S01]Hello [laughs]  there[2.0]", 5, false, {seg(0, 5, "Hello [laughs] there", std::nullopt)}, 5},
        {"Hello[0.0][S01]x[1.0]", 5, false, {seg(0, 5, "Hellox", std::nullopt)}, 5},
        {"[S01]x[1.0]", 5, false, {seg(0, 5, "x", std::nullopt)}, 5},
        {"[0.0][S01][1.0]", -1, false, {seg(0, 0, "", std::nullopt)}, 0},
        {"[ 1.5 ][S0]x[-0][S4294967296]", 3, false, {seg(0, 3, "x[S4294967296]", std::nullopt)}, 3},
        {"[0][S01]x[inf]", 3, false, {seg(0, 3, "x[inf]", std::nullopt)}, 3},
        {"[0][S01]x[2][S9]y[2.5", 3, false, {seg(0, 3, "xy[2.5", std::nullopt)}, 3},
    };
    for (const Case& c : cases) {
        const MossTdSpeakerTranscript out = parse_moss_speaker_segments(c.text, c.duration, c.end_from_segments, true);
        EXPECT_EQ(out.segments, c.segments) << c.text;
        EXPECT_EQ(out.end_seconds, c.end_seconds) << c.text;
        EXPECT_EQ(out.end_from_segments, c.end_from_segments);
    }
    // With the last argument false the spans keep their times but lose their speakers.
    const auto plain = parse_moss_speaker_segments("[0.00][S01]Hello[1.0][1.0][S02]world[2.0]", 2, false, false);
    EXPECT_EQ(plain.segments, (std::vector<config::Segment>{seg(0, 1, "Hello", std::nullopt), seg(1, 2, "world", std::nullopt)}));
    EXPECT_EQ(plain.text, "Hello world");
}

TEST(MossTdSpeakerSegments, ReadsMarkers) {
    EXPECT_EQ(std::get<MossTdSpeakerMarker>(parse_moss_segment_marker("S123")).label, "SPEAKER_123");
    // Speaker numbers are padded to two digits and longer ones are kept whole, so 0 gives 00 and
    // 123 stays 123.
    EXPECT_EQ(std::get<MossTdSpeakerMarker>(parse_moss_segment_marker("S0")).label, "SPEAKER_00");
    EXPECT_EQ(std::get<MossTdTimeMarker>(parse_moss_segment_marker(" 1.5 ")).seconds, 1.5f);
    // Negative zero equals zero in a comparison, so only the sign bit shows that the sign was
    // dropped.
    EXPECT_FALSE(std::signbit(std::get<MossTdTimeMarker>(parse_moss_segment_marker("-0")).seconds));
    // Blanks are allowed around a time but not inside a speaker marker, and 4294967296 is 2^32,
    // one more than 32 bits can hold.
    for (const char* bad : {"s1", "S 1", "", "S", "-1", "nan", "S4294967296", "1.5x"}) {
        EXPECT_TRUE(std::holds_alternative<MossTdUnrecognizedMarker>(parse_moss_segment_marker(bad))) << bad;
    }
}

TEST(TextJoin, SpacesOnlyBetweenNonCjkPieces) {
    // Pieces are trimmed first, the no-break space C2 A0 included, and those left empty add no
    // separator. A CJK character on one side of a joint is enough to drop the space, and the
    // ideographic full stop counts as one.
    const std::pair<std::vector<std::string_view>, std::string> rows[] = {
        {{"你好", "world"}, "你好world"},
        {{"hello ", " world"}, "hello world"},
        {{"", "a", "  ", "b"}, "a b"},
        {{"end。", "next"}, "end。next"},
        {{"x\xC2\xA0", "y"}, "x y"},
    };
    for (const auto& [pieces, joined] : rows) EXPECT_EQ(decoding::join_text_pieces_with_spaces(pieces), joined);
    // Two neighbouring code points pin the upper end of the range, which includes 0x3134F.
    EXPECT_TRUE(decoding::is_cjk_codepoint(0x3134F));
    EXPECT_FALSE(decoding::is_cjk_codepoint(0x31350));
}

}  // namespace
}  // namespace vestral::models::moss_td
