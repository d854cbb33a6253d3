/*
 * Feeds hand-built inputs to the SenseVoice import readers and compares results and error texts
 * exactly: the am.mvn text, the sentencepiece model bytes, the protobuf varint under them and the
 * attention head count in config.yaml. Most tests are tables whose rows hold one input and its
 * expected outcome, so a reworded message in a reader has to be changed here too. The byte tables
 * follow the protobuf rule that a tag is (field << 3) | wire type. One test also generates models
 * with a Python script and skips itself when sentencepiece is not installed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "models/sensevoice/import_sources.h"
#include "test_support.h"

namespace vestral::models::sensevoice {
namespace {

TEST(SenseVoiceAmMvn, ReadsTheTwoMarkedVectors) {
    // The bracketed [ 0 ] after <Splice> has no <LearnRateCoef> marker, so it must not count as a
    // vector. The values mix a plus sign, an exponent, an upper-case infinity and a tab separator,
    // which the number parsing has to accept.
    const std::string text =
        "<Nnet>\n<Splice> 560 560\n[ 0 ]\n<AddShift> 3 3\n<LearnRateCoef> 0 [ -8.5 +1e1 -INF ]\n"
        "<Rescale> 3 3\n<LearnRateCoef> 0 [ 0.1 2.5E-1\t3 ]\n</Nnet>\n";
    auto cmvn = parse_sensevoice_am_mvn(text);
    ASSERT_TRUE(cmvn) << cmvn.error();
    EXPECT_EQ(cmvn->neg_mean.size(), 3u);
    EXPECT_EQ(cmvn->neg_mean[0], -8.5f);
    EXPECT_EQ(cmvn->neg_mean[1], 10.0f);
    EXPECT_TRUE(std::isinf(cmvn->neg_mean[2]) && cmvn->neg_mean[2] < 0);
    EXPECT_EQ(cmvn->inv_stddev, (std::vector<float>{0.1f, 0.25f, 3.0f}));
}

TEST(SenseVoiceAmMvn, Refusals) {
    const std::string v = "<LearnRateCoef> 0 [ 1 2 ]\n";
    struct Case {
        std::string text, expected;
    };
    // Rows reuse v, a valid two-value vector, so the fault lies in what is added to it. An
    // unmarked [ 1 2 ] beside one v still counts as 1 vector. Two empty vectors have equal
    // lengths, 0 and 0, yet are refused.
    const Case cases[] = {
        {v + v + v, "sensevoice am.mvn must contain exactly 2 CMVN vectors (AddShift + Rescale), found 3"},
        {"[ 1 2 ]\n" + v, "sensevoice am.mvn must contain exactly 2 CMVN vectors (AddShift + Rescale), found 1"},
        {v + "<LearnRateCoef> 0 ] 1 [", "sensevoice am.mvn has ']' before '['"},
        {v + "<LearnRateCoef> 0 [ 1 2", "sensevoice am.mvn has an unterminated '[' vector"},
        {v + "<LearnRateCoef> 0 [ 1,5 2 ]", "sensevoice am.mvn has a non-numeric value '1,5': invalid float literal"},
        {v + "<LearnRateCoef> 0 [ 1 ]", "sensevoice am.mvn vector lengths differ or are empty (2 vs 1)"},
        {"<LearnRateCoef> [ ]<LearnRateCoef> [ ]", "sensevoice am.mvn vector lengths differ or are empty (0 vs 0)"},
    };
    for (const auto& c : cases) {
        auto r = parse_sensevoice_am_mvn(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.expected);
    }
    EXPECT_EQ(parse_sensevoice_am_mvn_value("").error(), "cannot parse float from empty string");
}

// The range constructor converts each int to a byte, so tables can be written as plain hex
// literals.
std::vector<unsigned char> bytes(std::initializer_list<int> values) { return {values.begin(), values.end()}; }

// One piece message: field 1 text, then a score (field 2, fixed32) and a type (field 3, varint).
std::vector<unsigned char> piece_message(std::string_view text) {
    // Both length prefixes are written as one byte, which is a valid varint only below 128. The
    // score and type add 7 bytes and the text header 2, so text may be at most 118 bytes. "<unk>"
    // gives an inner length of 5 + 9 = 14.
    std::vector<unsigned char> inner{0x0A, static_cast<unsigned char>(text.size())};
    inner.insert(inner.end(), text.begin(), text.end());
    // 0x15 is field 2 with wire type 5, followed by 1.0f in little-endian order; 0x18 is field 3
    // with wire type 0, holding 1.
    for (int b : {0x15, 0, 0, 0x80, 0x3F, 0x18, 0x01}) inner.push_back(static_cast<unsigned char>(b));
    std::vector<unsigned char> out{0x0A, static_cast<unsigned char>(inner.size())};
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

TEST(SenseVoiceSpmPieces, ReadsPiecesInFileOrderAndSkipsOtherFields) {
    std::vector<unsigned char> file;
    for (std::string_view piece : {"<unk>", "<|en|>", "\u2581hello"}) {
        auto m = piece_message(piece);
        file.insert(file.end(), m.begin(), m.end());
    }
    // A trainer spec (field 2, length-delimited) and a varint field 5 at the top level.
    for (int b : {0x12, 0x02, 0x08, 0x01, 0x28, 0x96, 0x01}) file.push_back(static_cast<unsigned char>(b));
    auto pieces = read_sensevoice_spm_pieces(file);
    ASSERT_TRUE(pieces) << pieces.error();
    EXPECT_EQ(*pieces, (std::vector<std::string>{"<unk>", "<|en|>", "\u2581hello"}));
}

TEST(SenseVoiceSpmPieces, MalformedFilesWithTheirReasons) {
    struct Case {
        std::vector<unsigned char> file;
        std::string reason;
    };
    // The outer length is checked against the file and the inner one against its message: 0A 05 0A
    // promises 5 bytes with 1 left, while 0A 03 0A 05 61 fits outside but promises 5 inside with 1
    // left. DC 6E lacks a continuation byte and ED A0 80 encodes a surrogate, so both fail as
    // UTF-8. A fixed32 cut short (15 00) is reported as a bad sub wire type, not as truncation.
    const Case cases[] = {
        {bytes({0x80}), "truncated tag"},
        {bytes({0x28, 0x01}), "no vocab pieces"},
        {bytes({0x0A}), "truncated piece length"},
        {bytes({0x0A, 0x05, 0x0A}), "piece length exceeds file"},
        {bytes({0x0A, 0x02, 0x18, 0x01}), "SentencePiece without a piece string"},
        {bytes({0x0A, 0x03, 0x0A, 0x05, 0x61}), "piece exceeds message"},
        {bytes({0x0A, 0x03, 0x0A, 0x01, 0xFF}), "piece is not valid UTF-8"},
        {bytes({0x0A, 0x04, 0x0A, 0x02, 0xDC, 0x6E}), "piece is not valid UTF-8"},
        {bytes({0x0A, 0x05, 0x0A, 0x03, 0xED, 0xA0, 0x80}), "piece is not valid UTF-8"},
        {bytes({0x0A, 0x01, 0x0A}), "truncated piece"},
        {bytes({0x0A, 0x01, 0x80}), "truncated sub tag"},
        {bytes({0x0A, 0x01, 0x0B}), "bad sub wire type"},
        {bytes({0x0A, 0x02, 0x15, 0x00}), "bad sub wire type"},
        {bytes({0x0B}), "bad wire type"},
        {bytes({0x11, 0x00}), "bad wire type"},
    };
    for (const auto& c : cases) {
        auto r = read_sensevoice_spm_pieces(c.file);
        ASSERT_FALSE(r) << c.reason;
        EXPECT_EQ(r.error(), "sensevoice spm model is malformed: " + c.reason);
    }
}

// Binary mode and the unformatted stream iterators keep every byte, including whitespace and line
// endings, which would otherwise corrupt the lengths in the model.
std::vector<unsigned char> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A model from sentencepiece's own trainer (tags as control pieces, byte pieces, a normalizer and a
// trainer spec around the pieces) reads as sentencepiece lists it, and so does the hand-written file
// of those pieces that the checkpoint folders carry.
TEST(SenseVoiceSpmPieces, TrainedAndHandWrittenModelsGiveSentencePiecesOwnList) {
    if (!vestral::testing::python_modules_installed({"sentencepiece"})) GTEST_SKIP() << "sentencepiece is not installed";
    testing::TempDir dir;
    const std::string script = std::string(VESTRAL_TEST_SOURCE_DIR) + "/make_spm_model.py";
    ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " --out " + dir.path().string()).c_str()), 0);
    std::vector<std::string> expected;
    std::ifstream list(dir.path() / "trained.pieces");
    for (std::string line; std::getline(list, line);) expected.push_back(line);
    // Fixes the size of the reference list, so an unreadable or shortened trained.pieces stops the
    // test here instead of becoming the standard for both models.
    ASSERT_EQ(expected.size(), 340u);
    for (const char* name : {"trained.bpe.model", "hand.bpe.model"}) {
        auto pieces = read_sensevoice_spm_pieces(file_bytes(dir.path() / name));
        ASSERT_TRUE(pieces) << name << ": " << pieces.error();
        EXPECT_EQ(*pieces, expected) << name;
    }
}

// Nine bytes carry 7 bits each, 63 in all, so the tenth may add only bit 63: 0x01 there gives the
// 64-bit maximum, 0x02 would need bit 64, and 0x81 asks for an eleventh byte. The reader starts at
// the given position and advances it, hence the resets. From 1, AC 02 decodes as 44 + 2 * 128 =
// 300.
TEST(ProtobufVarint, TenBytesAtMost) {
    std::size_t at = 0;
    const auto max = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
    EXPECT_EQ(read_protobuf_varint(max, at), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(at, 10u);
    at = 0;
    EXPECT_FALSE(read_protobuf_varint(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), at));
    at = 0;
    EXPECT_FALSE(read_protobuf_varint(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}), at));
    at = 1;
    EXPECT_EQ(read_protobuf_varint(bytes({0x00, 0xAC, 0x02}), at), 300u);
}

TEST(SenseVoiceConfigHeads, TheEncoderBlockDecides) {
    struct Case {
        std::string yaml;
        std::string expected;  // a number, or the error text
    };
    // An encoder_conf block, once present, is the sole source: without a head count it is an error
    // even when decoder_conf has 8. Without that block, a top-level or decoder value is used.
    // Blank lines and comment lines do not end the block, and a trailing carriage return is
    // tolerated, but a comment after the number makes it non-numeric.
    const Case cases[] = {
        {"encoder: SenseVoiceEncoderSmall\nencoder_conf:\n    output_size: 512\n    attention_heads: 4\n", "4"},
        // A decoder section first must not decide the encoder's head count.
        {"decoder_conf:\n    attention_heads: 8\nencoder_conf:\n    output_size: 512\n\n    # heads\n    attention_heads: 4\r\n", "4"},
        {"model: x\nattention_heads: +6\n", "6"},
        {"decoder_conf:\n  attention_heads: 8\n", "8"},
        {"decoder_conf:\n  attention_heads: 8\nencoder_conf:\n  output_size: 4\n", "sensevoice config.yaml is missing encoder_conf.attention_heads"},
        {"encoder_conf:\n  output_size: 4\n", "sensevoice config.yaml is missing encoder_conf.attention_heads"},
        {"encoder_conf:\n  attention_heads: 4 # heads\n", "sensevoice config.yaml has a non-numeric attention_heads: invalid digit found in string"},
        {"encoder_conf:\n  attention_heads:\n", "sensevoice config.yaml has a non-numeric attention_heads: cannot parse integer from empty string"},
    };
    for (const auto& c : cases) {
        auto heads = sensevoice_config_attention_heads(c.yaml);
        // A parsed count is turned into text so that one expected column serves both success and
        // failure.
        EXPECT_EQ(heads ? std::to_string(*heads) : heads.error(), c.expected) << c.yaml;
    }
}

}  // namespace
}  // namespace vestral::models::sensevoice
