/*
 * Checks how SentencePiece pieces are joined into text: the U+2581 marker turns into a space,
 * <0xNN> pieces gather into a run of bytes that is written only if it forms valid UTF-8, and
 * control pieces are kept or dropped. An option set selects these behaviours and the treatment of
 * leading space. The piece-level tests pass strings directly, while the id-level ones look pieces
 * up in a vocabulary first, and the last compares against recorded ids and texts.
 */
#include "decoding/spm_decode.h"

#include <gtest/gtest.h>

#include "bpe_fixture.h"
#include "json/reader.h"

namespace vestral::decoding {
namespace {

using Pieces = std::vector<std::string_view>;
// The fields are piece_prefix_mode, keep_control_pieces, no_byte_fallback and leading_space. For
// leading_space, 0 removes one U+0020 from the front, 1 trims whitespace at both ends and 2 leaves
// the text as it is.
const SpmDecodeOptions kCohere{false, false, false, 0};
const SpmDecodeOptions kKeepAll{false, true, false, 2};
const SpmDecodeOptions kSenseVoice{false, true, true, 1};
// In piece prefix mode only a marker that opens a piece becomes a space, so "▁x▁y" gives "x▁y".
// The space at the front of the text is gone as well, although leading_space is 2.
const SpmDecodeOptions kDolphin{true, false, true, 2};

TEST(SpmDecode, FullModeExamples) {
    // Literals are split, as in "\x81" "a", because a hex escape swallows all hex digits after it
    // and would take the letter too.
    const struct {
        Pieces pieces;
        SpmDecodeOptions options;
        std::string_view text;
    } cases[] = {
        {{"\xE2\x96\x81Hello", "\xE2\x96\x81wor", "ld"}, kCohere, "Hello world"},
        {{"\xE2\x96\x81" "a", "<0xE4>", "<0xBD>", "<0xA0>", "b"}, kKeepAll, " a\xE4\xBD\xA0" "b"},
        {{"x", "<0xE4>", "<0xBD>"}, kCohere, "x"},                        // incomplete character at the end
        {{"<0xE4>", "<s>", "<0xBD>", "<0xA0>", "y"}, kCohere, "y"},       // a control piece flushes (and drops) the run
        {{"<s>", "\xE2\x96\x81hi", "</s>"}, kCohere, "hi"},
        {{"<s>", "\xE2\x96\x81hi", "</s>"}, kKeepAll, "<s> hi</s>"},
        {{"<0x41>"}, {false, false, true, 2}, ""},
        {{"<0x41>"}, {false, true, true, 2}, "<0x41>"},
        {{"<0x41>", "<0x+F>"}, kKeepAll, "A\x0F"},
        {{"<>", "<", "a"}, kCohere, "<a"},
        {{"\xE2\x96\x81\xE2\x96\x81x\xE2\x96\x81"}, kKeepAll, "  x "},
        {{"\xE2\x96\x81" "a", "\xE2\x96\x81"}, kSenseVoice, "a"},
        {{"\t", "\xE2\x96\x81" "a"}, kCohere, "\t a"},                     // StripOne removes one U+0020 only
        {{"\xE2\x96\x81" "a", "b", "\xE2\x96\x81" "c"}, kDolphin, "ab c"},
        {{"\xE2\x96\x81x\xE2\x96\x81y"}, kDolphin, "x\xE2\x96\x81y"},
        {{"\xE2\x96\x81", "\xE2\x96\x81" "a", "<unk>"}, kDolphin, "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(spm_decode_pieces(c.pieces, c.options), c.text);
}

// A prefix of a longer list shows only text that the whole list's text begins with: a byte run still
// open at the prefix's end may yet become invalid and be dropped whole, earlier bytes with it.
TEST(SpmDecode, APrefixHoldsBackTheByteRunOpenAtItsEnd) {
    // In the first list the run 41 E2 is broken by "b" and dropped whole, so a prefix that already
    // showed "A" would contradict the final text "b".
    const Pieces lists[] = {
        {"<0x41>", "<0xE2>", "b"},
        {"\xE2\x96\x81" "c", "<0x41>", "<0xE2>"},
        {"\xE2\x96\x81" "c", "<0xE4>", "<0xBD>", "<0xA0>", "<0xE2>", "\xE2\x96\x81" "d"},
        {"<0x20>", "<0x41>", "<s>", "a"},
    };
    for (const auto& pieces : lists) {
        const std::string whole = spm_decode_pieces(pieces, kCohere);
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            const std::string prefix = spm_decode_pieces(std::span(pieces).first(k), kCohere, SpmListEnd::Prefix);
            EXPECT_TRUE(whole.starts_with(prefix)) << k << ": " << prefix << " / " << whole;
        }
    }
    // The control piece ends the run holding 41, so "A" is settled and shown. 42 is still open at
    // the end: a prefix withholds it, the whole list writes it.
    const Pieces closed = {"\xE2\x96\x81" "c", "<0x41>", "<s>", "<0x42>"};
    EXPECT_EQ(spm_decode_pieces(closed, kCohere, SpmListEnd::Prefix), "cA");
    EXPECT_EQ(spm_decode_pieces(closed, kCohere, SpmListEnd::Whole), "cAB");
    EXPECT_EQ(spm_decode_pieces(closed, kKeepAll, SpmListEnd::Prefix), " cA<s>");
    // Where byte pieces are no bytes, nothing is open.
    EXPECT_EQ(spm_decode_pieces(closed, kSenseVoice, SpmListEnd::Prefix), "c<0x41><s><0x42>");
}

TEST(SpmDecode, OptionWordAndBytePieces) {
    // The word packs one field per byte, lowest first: 01 prefix mode on, 00 control pieces
    // dropped, 01 no byte fallback, 02 leading space.
    const SpmDecodeOptions o = SpmDecodeOptions::from_word(0x02010001);
    EXPECT_TRUE(o.piece_prefix_mode);
    EXPECT_FALSE(o.keep_control_pieces);
    EXPECT_TRUE(o.no_byte_fallback);
    EXPECT_EQ(o.leading_space, 2);
    EXPECT_EQ(o.word(), 0x02010001u);
    EXPECT_EQ(parse_spm_byte_piece("<0xff>"), 0xFF);
    // A plus sign is accepted in place of the first digit, giving 15, while a minus sign or a
    // second plus is rejected.
    EXPECT_EQ(parse_spm_byte_piece("<0x+F>"), 0x0F);
    for (std::string_view bad : {"<0xG0>", "<0x-F>", "<0x1>", "<0x100>", "[0x10>", "<1x10>", "<0x++>"}) {
        EXPECT_EQ(parse_spm_byte_piece(bad), std::nullopt) << bad;
    }
    // U+3000 counts as whitespace for mode 1, and the trailing space goes too. An unlisted mode
    // such as 7 changes nothing.
    EXPECT_EQ(finish_spm_text("\u3000 a ", 1), "a");
    EXPECT_EQ(finish_spm_text("  a", 0), " a");
    EXPECT_EQ(finish_spm_text(" a", 7), " a");
}

TEST(SpmDecode, IdsSkipOutsideTheVocabulary) {
    const std::vector<std::string> vocab = {"<s>", "\xE2\x96\x81" "a", "b"};
    // Ids 3 and 99 have no entry in the three-piece vocabulary and are skipped without an error.
    const std::vector<std::uint32_t> ids = {0, 1, 3, 2, 99};
    EXPECT_EQ(spm_decode_ids(ids, vocab, kCohere), "ab");
}

TEST(SpmDecode, MatchesTheSentencePieceModel) {
    const auto pieces = testing::read_data_lines("spm_pieces.txt");
    auto golden = json::parse(testing::read_data_file("spm_golden.json"));
    ASSERT_TRUE(golden);
    // Keeps an empty or cut-down data file from passing by never entering the loop.
    ASSERT_GE(golden->as_array()->size(), 10u);
    for (const auto& entry : *golden->as_array()) {
        std::vector<std::uint32_t> ids;
        for (const auto& id : *entry.find("ids")->as_array()) ids.push_back(static_cast<std::uint32_t>(id.as_number()->u64()));
        EXPECT_EQ(spm_decode_ids(ids, pieces, kCohere), *entry.find("text")->as_string());
    }
}

}  // namespace
}  // namespace vestral::decoding
