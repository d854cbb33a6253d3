// Checkpoint text files, pack metadata puts and reads, tokenizer keys, scan primitives and the
// small records kept beside the pack code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "backend/catalog_backend_activation.h"
#include "packs/gguf_size_scan.h"
#include "packs/pack_metadata.h"
#include "packs/runtime_identity_checks.h"
#include "packs/tokenizer_keys.h"
#include "models/fastconformer/tokenizer_token_list.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/import_text_readers.h"
#include "tensor/host_tensor_error.h"
#include "decimal_comma_locale.h"
#include "test_support.h"

namespace vestral {
namespace {

using testing::TempDir;
using testing::write_bytes;

TEST(CheckpointTextFiles, MergesVocabAndSourceNames) {
    TempDir dir;
    // A directory without merges.txt is a success with an empty list. An error is kept for a file
    // that is there and cannot be read as text, as the 0xff case below shows.
    EXPECT_TRUE(pack_import::read_merges_txt(dir.path(), "granite-speech")->empty());
    // The version line and the blank line give no entry, and a kept line is trimmed at both ends:
    // " a b \r" becomes "a b", its inner space left alone. CRLF and LF endings are mixed on
    // purpose within one file.
    write_bytes(dir / "merges.txt", "#version: 0.2\r\n\n a b \r\nc d\n");
    EXPECT_EQ(*pack_import::read_merges_txt(dir.path(), "granite-speech"), (std::vector<std::string>{"a b", "c d"}));
    // The index in the error counts bytes from zero: 'a' is 0, the space is 1 and the stray 0xff
    // is 2.
    write_bytes(dir / "merges.txt", "a \xff\n");
    EXPECT_EQ(pack_import::read_merges_txt(dir.path(), "granite-speech").error().message,
              "granite-speech merges.txt is not valid UTF-8 (" + (dir / "merges.txt").string() + "): invalid utf-8 sequence of 1 bytes from index 2");
    // One text serves two readers. 4294967296 is 2^32, one more than 32 bits hold, and "b" occurs
    // twice. The vocabulary reader keeps the wide id and lets the later "b" win, so 2 replaces 1.
    write_bytes(dir / "vocab.json", R"({"a":4294967296,"b":1,"b":2})");
    auto wide = pack_import::read_vocab_json(dir.path());
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->at("a"), 4294967296u);
    EXPECT_EQ(wide->at("b"), 2u);
    // The same bytes are refused here with the Json kind, so the two readers cannot be swapped for
    // one another. The test pins the kind and leaves the wording open.
    auto narrow = pack_import::read_source_json_file(dir.path(), "vocab.json");
    ASSERT_FALSE(narrow);
    EXPECT_EQ(narrow.error().kind, pack_import::LocalSourceImportError::Kind::Json);
    // Both parts are trimmed before they are joined. A revision of nothing but spaces counts as
    // none, so no colon is written.
    EXPECT_EQ(pack_import::format_import_source_name("  org/model ", "   "), "org/model");
    EXPECT_EQ(pack_import::format_import_source_name("  org/model ", " main"), "org/model:main");
}

TEST(CheckpointTextFiles, CmvnStatistics) {
    TempDir dir;
    const auto path = dir / "cmvn.txt";
    // Every case rewrites the same path, so the text passed in is the whole input and nothing of
    // the case before is left.
    const auto parse = [&](const std::string& text) {
        write_bytes(path, text);
        return pack_import::parse_cmvn_txt(path, "firered-aed");
    };
    // An input that is wrongly taken comes back as "accepted", which makes the comparison fail
    // with a readable text instead of asking a successful result for its error.
    const auto refusal = [&](const std::string& text) {
        auto stats = parse(text);
        return stats ? std::string("accepted") : stats.error().message;
    };
    // The first row holds the sums 2 and 4 and, last, the frame count 2; the second holds the sums
    // of squares 4 and 16 and a closing 0. The means are 1 and 2, stored negated. The variances
    // are 4/2 - 1 = 1 and 16/2 - 4 = 4, so the inverse deviations are 1 and 0.5.
    auto stats = parse(" [\n 2 4 2\n 4 16 0 ]\n");
    ASSERT_TRUE(stats) << stats.error().message;
    EXPECT_EQ(stats->neg_mean, (std::vector<float>{-1.0f, -2.0f}));
    EXPECT_EQ(stats->inv_stddev, (std::vector<float>{1.0f, 0.5f}));
    // The mean is 1 and the variance comes out as 0/2 - 1 = -1. It is raised to the floor of
    // 1e-20, whose inverse square root is 1e10; without the floor the root of a negative number
    // would give NaN.
    auto flat = parse("[ 2 2\n 0 0 ]");
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->inv_stddev[0], 1e10f);
    EXPECT_EQ(parse("[ 1 2 ]").error().message, "firered-aed cmvn.txt must contain exactly 2 stat rows, found 1");
    // Equal lengths are not enough. The last column of the first row is the frame count, so a row
    // of one value leaves no dimension, and it gets the same text as rows of unequal length.
    EXPECT_EQ(parse("[ 1\n 2 ]").error().message, "firered-aed cmvn.txt row lengths are inconsistent (1 vs 1)");
    EXPECT_EQ(parse("[ 1 0.5\n 2 0 ]").error().message, "firered-aed cmvn.txt frame count 0.5 must be >= 1");
    // NaN compares false with every number, so a test written as "count < 1" would let it through.
    // The check has to be one that NaN fails.
    EXPECT_EQ(parse("[ 1 nan\n 2 0 ]").error().message, "firered-aed cmvn.txt frame count nan must be >= 1");
    // With an infinite mean the variance is 0 minus infinity, which the floor turns into 1e-20.
    // The variance alone therefore looks ordinary, and the mean has to be checked as well.
    EXPECT_EQ(refusal("[ inf 1\n 0 0 ]"), "firered-aed cmvn.txt dimension 0 has mean inf and variance 1e-20, beyond f32 statistics");
    // 1e300 is finite as a double but far beyond a float, and its square overflows to infinity.
    // The refusal names dimension 1, since dimension 0 with a sum of 0 is acceptable.
    EXPECT_EQ(refusal("[ 0 1e300 1\n 0 0 0 ]"), "firered-aed cmvn.txt dimension 1 has mean 1e+300 and variance 1e-20, beyond f32 statistics");
    // The word 1e999 is read as infinity rather than refused as a word, so it is this later check
    // on the variance that stops it.
    EXPECT_EQ(refusal("[ 0 1\n 1e999 0 ]"), "firered-aed cmvn.txt dimension 0 has mean 0 and variance inf, beyond f32 statistics");
    // One statistic per mel band, as many as a front end may have and no more.
    const auto bands = [](std::size_t n) {
        // Sums of 1 over one frame with squares of 2 give mean 1 and variance 2 - 1 = 1 in every
        // band. The numbers pass, so the number of bands alone decides the outcome.
        std::string sums, squares;
        for (std::size_t i = 0; i < n; ++i) sums += "1 ", squares += "2 ";
        return "[ " + sums + "1\n" + squares + "0 ]";
    };
    // The frame count is not a band: at the limit of 4096 bands a row holds 4097 values.
    EXPECT_EQ(refusal(bands(4096)), "accepted");
    EXPECT_EQ(refusal(bands(4097)), "firered-aed cmvn.txt has 4097 dimensions, more than the 4096 mel bands a front end may have");
    EXPECT_EQ(parse("no matrix").error().message, "firered-aed cmvn.txt has no '[' matrix opener");
    // Both brackets are present here, so finding each of them is not enough; their order is
    // checked too.
    EXPECT_EQ(parse("] [").error().message, "firered-aed cmvn.txt has ']' before '['");
}

TEST(ImportTextReaders, CmvnWordsInDoublePrecision) {
    // Equality with the double 0.1 shows that the word does not pass through a float on its way,
    // for 0.1f widened to a double is a different number.
    EXPECT_EQ(pack_import::read_cmvn_token("firered-aed", "0.1"), 0.1);
    EXPECT_EQ(pack_import::read_cmvn_token("firered-aed", "+.5e1"), 5.0);
    EXPECT_EQ(pack_import::read_cmvn_token("firered-aed", "7."), 7.0);
    // Infinity and NaN are words the reader takes, in either case, and a number too large becomes
    // infinity. Refusing such values is left to parse_cmvn_txt, which can name the dimension.
    EXPECT_TRUE(std::isinf(*pack_import::read_cmvn_token("firered-aed", "-INF")));
    EXPECT_TRUE(std::isinf(*pack_import::read_cmvn_token("firered-aed", "1e999")));
    EXPECT_TRUE(std::isnan(*pack_import::read_cmvn_token("firered-aed", "NaN")));
    EXPECT_EQ(pack_import::parse_float_word_f32("0.1"), 0.1f);
    // The C library's strtod would take several of these in whole or in part: "0x10" as 16, "1,5"
    // as 1, "1.5f" as 1.5. Here the entire word must be a decimal literal, and the error quotes
    // the word as it was written.
    for (const char* word : {"1,5", "-", "+", "e5", "1e", "0x10", "nan(1)", "1.5f", ".", "infinit"}) {
        auto r = pack_import::read_cmvn_token("firered-aed", word);
        ASSERT_FALSE(r) << word;
        EXPECT_EQ(r.error(), fmt::format("firered-aed cmvn.txt has a non-numeric value '{}': invalid float literal", word));
    }
}


// A desktop locale that writes "0,5" changes none of the values a checkpoint's text files give.
TEST(ImportTextReaders, WordsReadAlikeUnderADecimalCommaLocale) {
    // Declared before the first read and kept to the end of the test, so the calls below run while
    // the comma locale is in force.
    const testing::DecimalCommaLocale comma;
    // Without the locale the test would pass and prove nothing, so it is reported as skipped.
    if (!comma.active()) GTEST_SKIP() << "the locale " << testing::DecimalCommaLocale::kName << " is not installed";
    const std::pair<const char*, double> cases[] = {{"0.5", 0.5}, {"-1.25e-3", -1.25e-3}, {"+.5e1", 5.0}, {"7.", 7.0}, {"0.1", 0.1}, {"12", 12.0}};
    for (const auto& [word, value] : cases) {
        SCOPED_TRACE(word);
        const auto wide = pack_import::parse_float_word_f64(word);
        const auto narrow = pack_import::parse_float_word_f32(word);
        const auto cmvn = pack_import::read_cmvn_token("firered-aed", word);
        ASSERT_TRUE(wide && narrow && cmvn);
        EXPECT_EQ(*wide, value);
        EXPECT_EQ(*narrow, static_cast<float>(value));
        EXPECT_EQ(*cmvn, value);
    }
    // The row reader is checked on its own as well, since a single word parsed correctly says
    // nothing about how the rows are split and converted.
    const auto rows = pack_import::read_cmvn_rows("0.5 1.5\n-2.25\n", "firered-aed");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, (std::vector<std::vector<double>>{{0.5, 1.5}, {-2.25}}));
    // The comma is no decimal point even in a locale that writes one, so "1,5" is refused with the
    // same text as elsewhere.
    EXPECT_EQ(pack_import::read_cmvn_token("firered-aed", "1,5").error(), "firered-aed cmvn.txt has a non-numeric value '1,5': invalid float literal");
}

TEST(ImportTextReaders, CmvnRowsStopAtTheFirstBadWord) {
    // Words are split at tabs, runs of spaces and the ideographic space U+3000, and a carriage
    // return before the line end is dropped. Lines that hold only white space give no row, so four
    // lines become two rows. Rows of unequal length pass here, because comparing them is the
    // importer's task.
    auto rows = pack_import::read_cmvn_rows(" 1  2\t1.5e-3\r\n\n   \n-4\u3000+5\n", "firered-aed");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, (std::vector<std::vector<double>>{{1, 2, 1.5e-3}, {-4, 5}}));
    EXPECT_TRUE(pack_import::read_cmvn_rows("\n \n", "firered-aed")->empty());
    // The sound first row is not handed back: one bad word turns the whole result into an error.
    // The label passed in opens the message.
    EXPECT_EQ(pack_import::read_cmvn_rows("1 2\n1,5 3\n", "firered-llm").error(),
              "firered-llm cmvn.txt has a non-numeric value '1,5': invalid float literal");
    // The importer reports a bad word before its own row checks.
    TempDir dir;
    write_bytes(dir / "cmvn.txt", "[ 1 2\n 3 x ]");
    EXPECT_EQ(pack_import::parse_cmvn_txt(dir / "cmvn.txt", "firered-aed").error().message,
              "firered-aed cmvn.txt has a non-numeric value 'x': invalid float literal");
}

TEST(ImportTextReaders, PositiveListEntries) {
    // The position is only quoted in messages and counts from zero. The text is trimmed first,
    // no-break space included, and the error quotes the trimmed form, so " 4 4 " is reported as '4
    // 4'. One leading plus is allowed. 18446744073709551615 is 2^64 - 1, the largest value that
    // fits; one more is an overflow. Zero has a message without a position, which a caller must
    // add if it matters.
    const struct {
        std::size_t position;
        const char* text;
        std::string expected;  // the value, or the error
    } rows[] = {
        {0, "4", "4"},
        {1, "+4", "4"},
        {2, "  4\t", "4"},
        {3, "18446744073709551615", "18446744073709551615"},
        {4, "", "entry 4 is empty"},
        {5, " \u00a0", "entry 5 is empty"},
        {0, "-1", "entry 0 '-1' is not usize: invalid digit found in string"},
        {1, "++4", "entry 1 '++4' is not usize: invalid digit found in string"},
        {2, "+", "entry 2 '+' is not usize: invalid digit found in string"},
        {3, " 4 4 ", "entry 3 '4 4' is not usize: invalid digit found in string"},
        {6, "18446744073709551616", "entry 6 '18446744073709551616' is not usize: number too large to fit in target type"},
        {0, "0", "value must be greater than 0"},
        {0, "+000", "value must be greater than 0"},
    };
    for (const auto& row : rows) {
        auto r = pack_import::parse_positive_entry(row.position, row.text);
        // Value and error are folded into one string, so a row that succeeds where it should fail
        // shows the value it gave.
        EXPECT_EQ(r ? std::to_string(*r) : r.error(), row.expected) << row.text;
    }
}

TEST(CheckpointTextFiles, FastConformerTokenList) {
    TempDir dir;
    // Four tokens are asked for, so ids 0 to 3 must be filled. Id 2 has no token and is the one
    // reported, while "z" with id 8 lies outside the range and is not what the error names.
    write_bytes(dir / "tokenizer.json", R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"c":1,"d":3,"z":8}},"added_tokens":[{"id":3,"content":"<x>","special":true}]})");
    auto tokens = fastconformer::load_tokenizer_json_for_import(dir.path(), 4, "parakeet-ctc");
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().message, "parakeet-ctc tokenizer is missing token for id 2");
    // "b" and "c" share id 1 and the later one stays. Id 3 is first "d" from the vocabulary and
    // then "<x>" from the added tokens, which take precedence. The vocabulary is not in id order,
    // yet the list is.
    write_bytes(dir / "tokenizer.json", R"({"model":{"vocab":{"a":0,"b":1,"c":1,"e":2,"d":3}},"added_tokens":[{"id":3,"content":"<x>"}]})");
    tokens = fastconformer::load_tokenizer_json_for_import(dir.path(), 4, "parakeet-ctc");
    ASSERT_TRUE(tokens) << tokens.error().message;
    EXPECT_EQ(*tokens, (std::vector<std::string>{"a", "c", "e", "<x>"}));
    // A count of zero is valid and gives an empty list, although the file still holds tokens.
    EXPECT_TRUE(fastconformer::load_tokenizer_json_for_import(dir.path(), 0, "parakeet-tdt")->empty());
    // Even with no tokens asked for, a file without "model" is an error, so the count does not
    // shortcut the reading of the file.
    write_bytes(dir / "tokenizer.json", R"({"added_tokens":[]})");
    EXPECT_EQ(fastconformer::load_tokenizer_json_for_import(dir.path(), 0, "parakeet-tdt").error().kind, pack_import::LocalSourceImportError::Kind::Json);
}

TEST(PackMetadata, PutsAndCheckedReads) {
    ggml_runtime::PackMetadataMap puts;
    // Floats are stored as plain decimal text without an exponent: 0.00001f gives "0.00001" and
    // not "1e-05" or the digits of the nearest double, and 1.0f gives "1" without a fraction.
    ggml_runtime::put_pack_metadata_f32_text(puts, "eps", 0.00001f);
    ggml_runtime::put_pack_metadata_f32_text(puts, "one", 1.0f);
    ggml_runtime::put_pack_metadata_decimal(puts, "n", 42);
    EXPECT_EQ(std::get<std::string>(puts.at("eps").v), "0.00001");
    EXPECT_EQ(std::get<std::string>(puts.at("one").v), "1");
    ggml_runtime::put_pack_metadata_f64_text(puts, "tiny", 1e-7);
    EXPECT_EQ(std::get<std::string>(puts.at("tiny").v), "0.0000001");
    ggml_runtime::put_pack_metadata_u32_array(puts, "ids", {3, 1});
    EXPECT_EQ(std::get<std::vector<std::uint32_t>>(puts.at("ids").v), (std::vector<std::uint32_t>{3, 1}));
    ggml_runtime::put_pack_metadata_string_array(puts, "ids", {"x"});  // a later put replaces the value and its kind
    EXPECT_EQ(std::get<std::vector<std::string>>(puts.at("ids").v), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(ggml_runtime::require_positive_metadata_value(1, "n"));
    const auto zero = ggml_runtime::require_positive_metadata_value(0, "n");
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().key, "n");
    EXPECT_EQ(zero.error().message, "value must be greater than 0");
    // "ids" holds an array by now, and std::get<std::string> in the loop below would throw on it.
    // What remains in the map is text.
    puts.erase("tiny");
    puts.erase("ids");
    ggml_runtime::GgufMetadata m;
    // The puts are carried over as the text a reader would find, so the reads below check the
    // round trip from put to value.
    for (const auto& [k, v] : puts) m.values[k].v = std::get<std::string>(v.v);
    m.values["blank"].v = std::string("  ");
    m.values["flag"].v = true;
    m.values["half"].v = 0.5f;
    m.values["neg"].v = std::string("-1");
    m.values["inf"].v = std::string("inf");
    m.values["big"].v = std::string("18446744073709551616");
    EXPECT_EQ(ggml_runtime::require_metadata_f32(m, "eps").value(), 0.00001f);
    // 0.5f is stored as a real float, yet it counts as missing: this reader looks for the number
    // as text, the form in which put_pack_metadata_f32_text writes it.
    EXPECT_EQ(ggml_runtime::require_metadata_f32(m, "half").error().kind, ggml_runtime::MetadataEntryError::Kind::Missing);
    EXPECT_EQ(ggml_runtime::require_metadata_f32(m, "inf").error().message, "value 'inf' must be a finite f32");
    EXPECT_EQ(ggml_runtime::require_metadata_u64(m, "n").value(), 42u);
    EXPECT_EQ(ggml_runtime::require_metadata_u64(m, "neg").error().message, "cannot parse '-1' as u64: invalid digit found in string");
    // The value is trimmed before it is parsed and quoted, so two spaces show up as ''.
    EXPECT_EQ(ggml_runtime::require_metadata_u64(m, "blank").error().message, "cannot parse '' as u64: cannot parse integer from empty string");
    EXPECT_EQ(ggml_runtime::require_metadata_u64(m, "big").error().message, "cannot parse '18446744073709551616' as u64: number too large to fit in target type");
    // The outer result is a success and the optional inside it is empty: for an optional key, a
    // value of another kind reads like an absent key.
    EXPECT_FALSE(ggml_runtime::optional_metadata_u64(m, "flag").value());
    EXPECT_EQ(ggml_runtime::require_metadata_string(m, "blank").error().message, "value must be non-empty");
    EXPECT_EQ(ggml_runtime::metadata_value_to_u32(4294967296u, "k").error().message, "value does not fit target u32");
    // The ceiling is inclusive: 9 is refused against 8, and 8 against 8 passes.
    EXPECT_EQ(ggml_runtime::check_metadata_value_ceiling(9, 8, "k").error().message, "value 9 exceeds the architecture ceiling 8");
    EXPECT_TRUE(ggml_runtime::check_metadata_value_ceiling(8, 8, "k"));
}

TEST(TokenizerKeys, ReadersNameLabelAndKey) {
    ggml_runtime::GgufMetadata m;
    // The largest 32-bit value and its successor are both stored as 64-bit integers, so the range
    // check, and not the stored kind, decides between them.
    m.values["max"].v = std::uint64_t{4294967295u};
    m.values["over"].v = std::uint64_t{4294967296u};
    m.values["text"].v = std::string(" 50257 ");
    m.values["exp"].v = std::string("5e4");
    m.values["f"].v = 1.0f;
    m.values["model"].v = std::string("  ");
    m.values["tokens"].v = std::vector<std::uint32_t>{1};
    EXPECT_EQ(ggml_runtime::gguf_tokenizer_u32(m, "max", "Whisper").value(), 4294967295u);
    EXPECT_EQ(ggml_runtime::gguf_tokenizer_u32(m, "over", "Whisper").error(), "Whisper GGUF tokenizer key 'over' value 4294967296 does not fit u32");
    EXPECT_EQ(ggml_runtime::gguf_tokenizer_u32(m, "text", "Whisper").value(), 50257u);
    EXPECT_EQ(ggml_runtime::gguf_tokenizer_u32(m, "exp", "Whisper").error(), "Whisper GGUF tokenizer key 'exp' cannot parse '5e4' as u32: invalid digit found in string");
    // The float under "f" is no integer and no text. The optional read reports nothing found,
    // while the required read below calls the same key missing.
    EXPECT_FALSE(ggml_runtime::gguf_tokenizer_u32(m, "f", "Whisper").value());
    EXPECT_EQ(ggml_runtime::gguf_tokenizer_required_u32(m, "f", "Whisper").error(), "Whisper GGUF tokenizer is missing required key 'f'");
    EXPECT_EQ(ggml_runtime::gguf_tokenizer_nonempty_string(m, "model", "Qwen3-ASR").error(), "Qwen3-ASR GGUF tokenizer key 'model' cannot be empty");
    // The key exists but holds numbers, so the message states the kind that is wanted instead of
    // saying that the key is missing.
    EXPECT_EQ(ggml_runtime::gguf_tokenizer_string_array(m, "tokens", "Qwen3-ASR").error(), "Qwen3-ASR GGUF tokenizer requires key 'tokens' as array[string]");
}

TEST(GgufScan, PrimitivesAndSizes) {
    using namespace ggml_runtime;
    // Sizes round up to whole blocks. Type 8 packs 32 values into 34 bytes, so 33 values need two
    // blocks, which is 68 bytes.
    EXPECT_EQ(gguf_scan_tensor_bytes(12, 257).value(), 288u);
    EXPECT_EQ(gguf_scan_tensor_bytes(8, 33).value(), 68u);
    EXPECT_EQ(gguf_scan_tensor_bytes(3, 1).error(), "unsupported GGML tensor type 3");
    GgufScanCursor c = gguf_scan_cursor({});
    // Zero and 48 are not powers of two. 8192 is one but lies above 4096, the largest value taken
    // below.
    for (std::uint64_t bad : {0ull, 48ull, 8192ull}) EXPECT_EQ(gguf_scan_set_alignment(c, bad).error(), "unsupported GGUF alignment " + std::to_string(bad));
    EXPECT_TRUE(gguf_scan_set_alignment(c, 1));
    EXPECT_TRUE(gguf_scan_set_alignment(c, 4096));
    EXPECT_EQ(gguf_scan_read_u32(c).error(), "unexpected EOF while scanning GGUF: failed to fill whole buffer");
    std::string too_long(8, '\0');
    // This is 2^24 + 1. The buffer holds the eight length bytes and no text after them, so the
    // length is refused before the missing text is noticed. The string has to outlive the cursor,
    // which reads through a span.
    const std::uint64_t n = 16'777'217;
    std::memcpy(too_long.data(), &n, 8);
    GgufScanCursor s = gguf_scan_cursor(std::span(reinterpret_cast<const unsigned char*>(too_long.data()), too_long.size()));
    EXPECT_EQ(gguf_scan_read_string(s).error(), "GGUF string length 16777217 exceeds supported bounds");
}

TEST(IdentityChecks, ContentIdsAndVersions) {
    using namespace ggml_runtime;
    // Capital hex digits are accepted and returned as written, with the prefix removed. A caller
    // that compares ids as text gets no change of case here.
    const std::string upper = "sha256:" + std::string(64, 'A');
    EXPECT_EQ(require_sha256_content_id(upper).value(), std::string(64, 'A'));
    // One digit too few, one too many, a prefix in capitals, and a last character outside the hex
    // digits.
    for (const std::string& bad : {"sha256:" + std::string(63, 'a'), "sha256:" + std::string(65, 'a'), "SHA256:" + std::string(64, 'a'), "sha256:" + std::string(63, 'a') + "g"}) {
        EXPECT_EQ(require_sha256_content_id(bad).error(), "runtime source returned non-sha256 content id '" + bad + "'");
    }
    // 0.1.41 is met and 0.1.42 is not, so these lines pin the engine's own version and must move
    // with it. 0.0.99 is met because the components are compared from the left as numbers.
    EXPECT_TRUE(engine_meets_min_version("0.1.41"));
    EXPECT_TRUE(engine_meets_min_version("0.0.99"));
    EXPECT_FALSE(engine_meets_min_version("0.1.42"));
    EXPECT_FALSE(engine_meets_min_version("0.2.0"));
    // An empty component and a signed one are both refused as non-numeric, and the message quotes
    // the whole version besides the part at fault.
    EXPECT_EQ(parse_semver_triple("1..0").error(), "'1..0' has a non-numeric version component ''");
    EXPECT_EQ(parse_semver_triple("-1.0.0").error(), "'-1.0.0' has a non-numeric version component '-1'");
    EXPECT_EQ((SandboxedPreflightError{SandboxedPreflightError::Kind::ParseFailed, "p.gguf", "boom"}.to_string()), "sandboxed C-side GGUF parse failed for 'p.gguf': boom");
}

TEST(SmallRecords, BackendActivationDefaults) {
    auto empty = json::from_text<backend::CatalogBackendActivation>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->state, backend::BackendActivationState::PublishedInert);
    // The unknown key "x" is skipped. A qualified state does not make the other fields mandatory:
    // the correctness matrix digest is absent and simply stays empty.
    auto qualified = json::from_text<backend::CatalogBackendActivation>(
        R"({"state":"qualified","qualification_source_catalog_sha256":"a","hardware_evidence_sha256":"b","qualified_device_target":"c","qualified_driver_version":"d","x":1})");
    ASSERT_TRUE(qualified);
    EXPECT_EQ(qualified->state, backend::BackendActivationState::Qualified);
    EXPECT_EQ(qualified->qualified_driver_version, "d");
    EXPECT_FALSE(qualified->correctness_matrix_sha256);
    // The record may also be an array with its fields by position, the state first. The state
    // itself may be an object with one key, and an array that ends early leaves the remaining
    // fields unset.
    auto array = json::from_text<backend::CatalogBackendActivation>(R"([{"revoked":null},"a"])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->state, backend::BackendActivationState::Revoked);
    // A state name that is not known still reads, as Unrecognized, so the caller has to handle
    // that value itself.
    auto unknown = json::from_text<backend::CatalogBackendActivation>(R"({"state":"enabled"})");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->state, backend::BackendActivationState::Unrecognized);
    // A short array is taken above, but this one of eight values is refused, so surplus entries
    // are not skipped as unknown keys are.
    EXPECT_FALSE(json::from_text<backend::CatalogBackendActivation>(R"(["qualified",null,null,null,null,null,null,null])"));
}

TEST(SmallRecords, HostTensorErrorTexts) {
    using tensor::HostTensorError;
    // The order of the two numbers carries the meaning: here the count and then the limit, in the
    // next line the expected length and then the one found.
    EXPECT_EQ((HostTensorError{HostTensorError::Kind::ElementCountLimit, {}, 10, 8}.to_string()), "tensor element count 10 exceeds safety limit 8");
    EXPECT_EQ((HostTensorError{HostTensorError::Kind::DataLengthMismatch, {}, 4, 3}.to_string()), "tensor data length mismatch: expected 4, got 3");
    EXPECT_EQ((HostTensorError{HostTensorError::Kind::ShapeMismatch, "[2] vs [3]"}.to_string()), "shape mismatch: [2] vs [3]");
}

}  // namespace
}  // namespace vestral
