// Checkpoint JSON records: presence, duplicates, the array form, number ranges and the
// untagged shapes of merges entries and added_tokens.json; reading config.json from a folder and
// the meaningful lines of a merges file.
#include <gtest/gtest.h>

#include "models/whisper/import/checkpoint_import.h"
#include "models/whisper/import/checkpoint_json.h"
#include "pack_import/checkpoint_files.h"
#include "test_support.h"

namespace vestral::models::whisper {
namespace {

// The closing brace is missing here: each use appends further fields, or none, and must close the
// object itself. The eight fields given are enough for a record to parse.
const std::string kFullConfig =
    R"({"model_type":"whisper","vocab_size":51865,"d_model":384,"encoder_layers":4,"decoder_layers":4,)"
    R"("encoder_attention_heads":6,"max_source_positions":1500,"max_target_positions":448)";

// Each expected text is searched for inside the whole error string, so a case may give the
// position or leave it out.
TEST(CheckpointJson, WhisperConfigRefusalsCarryTheirTextsAndPositions) {
    struct Case {
        std::string text;
        std::string error;
    };
    // A bad value is reported as soon as it is read and a missing field only at the end of the
    // record, so a case with one bad field needs no others. The written form of a number decides,
    // not its value: 1e3 is whole, yet refused as `1000.0`. 4294967296 is 2^32, one past the
    // largest u32. Keys match by exact case, so `Vocab_Size` counts as unknown and `vocab_size`
    // stays missing.
    const Case cases[] = {
        {"{}", "missing field `model_type` at line 1 column 2"},
        {R"({"model_type":"whisper","vocab_size":1,"d_model":1,"encoder_layers":1,"decoder_layers":1,"encoder_attention_heads":1,"max_source_positions":1})",
         "missing field `max_target_positions`"},
        {kFullConfig + R"(,"forced_decoder_ids":null})", "invalid type: null, expected a sequence"},
        {R"({"vocab_size":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"d_model":512.0})", "invalid type: floating point `512.0`, expected u32"},
        {R"({"d_model":1e3})", "invalid type: floating point `1000.0`, expected u32"},
        {R"({"d_model":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"d_model":01})", "invalid number"},
        {R"({"Vocab_Size":5,"model_type":"whisper","d_model":1,"encoder_layers":1,"decoder_layers":1,"encoder_attention_heads":1,"max_source_positions":1,"max_target_positions":1})",
         "missing field `vocab_size`"},
        {R"({"model_type":"a","model_type":"b"})", "duplicate field `model_type`"},
        {"\"whisper\"", "invalid type: string \"whisper\", expected struct WhisperConfigJson"},
        {R"(["whisper", 1])", "invalid length 2, expected struct WhisperConfigJson with 11 elements"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {kFullConfig + "} x", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto r = parse_whisper_config_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.text << " -> " << r.error().to_string();
    }
}

TEST(CheckpointJson, ConfigFileFollowedByASecondValueNamesItsPath) {
    vestral::testing::TempDir dir;
    vestral::testing::write_bytes(dir / "config.json", kFullConfig + "} {}");
    auto r = read_whisper_config_json(dir.path(), "config.json");
    ASSERT_FALSE(r);
    // The kind tells the two failures apart: text that was read but did not parse gives Json, and
    // a file that could not be read gives Io.
    EXPECT_EQ(r.error().kind, pack_import::LocalSourceImportError::Kind::Json);
    EXPECT_NE(r.error().message.find((dir / "config.json").string()), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("trailing characters"), std::string::npos) << r.error().message;
    auto missing = read_whisper_config_json(dir.path(), "absent.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, pack_import::LocalSourceImportError::Kind::Io);
}

TEST(CheckpointJson, MeaningfulLinesOfAText) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // Lines are trimmed at both ends before they are judged, which also removes the \r of a CRLF
    // ending. A tab followed by an ideographic space counts as blank, so trimming goes beyond
    // ASCII. A last line without a newline is still returned.
    const Case cases[] = {
        {"#version: 0.2\nh e\n  he llo \n\n", {"h e", "he llo"}},
        {" a b \r\n", {"a b"}},
        {"x y\n# note\n\t\u3000\nlast", {"x y", "last"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(pack_import::collect_meaningful_lines(c.text), c.lines) << c.text;
}

TEST(CheckpointJson, WhisperConfigOptionalAndDefaultedFields) {
    // The space and newline after the closing brace are accepted, unlike the `x` of the refusal
    // cases. A null `num_mel_bins` reads as absent, whereas a null `forced_decoder_ids` is refused
    // and only leaving that field out gives the empty list.
    auto plain = parse_whisper_config_json(kFullConfig + R"(,"num_mel_bins":null,"unknown":[[[[1]]]]} )" "\n");
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_FALSE(plain->num_mel_bins);
    EXPECT_FALSE(plain->decoder_attention_heads);
    EXPECT_TRUE(plain->forced_decoder_ids.empty());
    auto forced = parse_whisper_config_json(kFullConfig + R"(,"decoder_attention_heads":6,"forced_decoder_ids":[[1,50259],[2]]})");
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->decoder_attention_heads, 6u);
    EXPECT_EQ(forced->forced_decoder_ids, (std::vector<std::vector<std::uint32_t>>{{1, 50259}, {2}}));
    // A skipped value may nest deeper than the budget of record containers.
    std::string deep = kFullConfig + R"(,"extra":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
    EXPECT_TRUE(parse_whisper_config_json(deep));
    // The array form takes fields by place. Nine of the eleven elements are enough, because the
    // two left off the end are optional; a list of two stops before the required ones and is
    // refused.
    auto array = parse_whisper_config_json(R"(["whisper",5,8,1,1,2,null,10,10])");
    ASSERT_TRUE(array) << array.error().to_string();
    EXPECT_EQ(array->max_target_positions, 10u);
    EXPECT_FALSE(array->num_mel_bins);
}

TEST(CheckpointJson, TokenizerRecords) {
    auto minimal = parse_whisper_tokenizer_json_bytes(R"({"model":{}})");
    ASSERT_TRUE(minimal);
    EXPECT_TRUE(minimal->added_tokens.empty());
    EXPECT_FALSE(minimal->post_processor);
    struct Case {
        std::string text;
        std::string error;
    };
    // A flag must be a JSON boolean, so the string "true" is refused by type and the cut word
    // `tru` already by the reader. A merges entry is one string or a pair, and three parts match
    // neither shape.
    const Case cases[] = {
        {"{}", "missing field `model`"},
        {R"({"model":{},"added_tokens":[{"content":"a"}]})", "missing field `id`"},
        {R"({"model":{},"added_tokens":[{"id":1,"content":"a","special":"true"}]})", "invalid type: string \"true\", expected a boolean"},
        {R"({"model":{},"added_tokens":[{"id":1,"content":"a","special":tru}]})", "expected ident"},
        {R"({"model":{},"post_processor":{"special_tokens":{"a":{}}}})", "missing field `ids`"},
        {R"({"model":{"merges":[["a","b","c"]]}})", "data did not match any variant of untagged enum WhisperTokenizerMergeEntry"},
    };
    for (const auto& c : cases) {
        auto r = parse_whisper_tokenizer_json_bytes(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
    auto full = parse_whisper_tokenizer_json_bytes(
        R"({"model":{"vocab":{"a":0,"b":1},"merges":["a b",["a","b"]]},"added_tokens":[{"id":2,"content":"<x>"}],)"
        R"("post_processor":{"special_tokens":{"s":{"ids":[1]},"s":{"ids":[7,8]}}}})");
    ASSERT_TRUE(full) << full.error().to_string();
    // Both shapes of a merges entry end up as one text: the pair ["a","b"] is joined with a space
    // and equals the entry written "a b".
    EXPECT_EQ(full->model.merges[1].text, "a b");
    EXPECT_FALSE(full->added_tokens[0].special);
    // The key `s` occurs twice and the later value replaces the earlier one. These keys are map
    // entries; a repeated field of a record, such as `model_type`, is an error instead.
    EXPECT_EQ(full->post_processor->special_tokens.at("s").ids, (std::vector<std::uint32_t>{7, 8}));
}

TEST(CheckpointJson, AddedTokensFileShapes) {
    auto object = parse_whisper_added_tokens_file(R"({"<|a|>": 5})");
    ASSERT_TRUE(object);
    // The variant's index tells which shape the file had: 0 for an object from content to id, 1
    // for a list of tokens.
    EXPECT_EQ(std::get<0>(object->tokens).at("<|a|>"), 5u);
    // One list may mix token objects with tokens in array form, where the id comes first and the
    // content second.
    auto list = parse_whisper_added_tokens_file(R"([{"id": 6, "content": "<|b|>", "special": true}, [7, "<|c|>"]])");
    ASSERT_TRUE(list) << list.error().to_string();
    EXPECT_EQ(std::get<1>(list->tokens)[1].id, 7u);
    // A bare string is neither shape. In array form a token needs at least its id and content and
    // takes at most three elements, so lists of one and of four are refused.
    for (std::string bad : {R"("x")", R"([[7]])", R"([[7, "a", true, 1]])"}) {
        auto r = parse_whisper_added_tokens_file(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().message.find("untagged enum WhisperAddedTokensFile"), std::string::npos);
    }
}

TEST(CheckpointJson, OtherFamiliesRecords) {
    // No field of this record is required, so an empty object, an empty array and an explicit null
    // all leave the width unset.
    for (std::string text : {"{}", "[]", R"({"hidden_size":null})"}) {
        auto r = pack_import::parse_qwen2_config_json(text);
        ASSERT_TRUE(r) << text;
        EXPECT_FALSE(r->hidden_size);
    }
    // Being optional does not loosen the type: a value that is present must still be a whole
    // number.
    auto fraction = pack_import::parse_qwen2_config_json(R"({"hidden_size":1.5})");
    ASSERT_FALSE(fraction);
    EXPECT_NE(fraction.error().message.find("floating point `1.5`"), std::string::npos);
    auto moss = parse_tokenizer_json_added_tokens(R"({"model":{}})");
    ASSERT_TRUE(moss);
    EXPECT_TRUE(moss->added_tokens.empty());
}

}  // namespace
}  // namespace vestral::models::whisper
