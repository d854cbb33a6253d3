// The pack geometry read from its xasr.* keys with every refusal in its order, the checkpoint
// configuration's checks, tokens.txt, the compact names and the contract's size and roles.
#include <gtest/gtest.h>

#include <functional>

#include "models/xasr_zipformer/import/checkpoint_import.h"
#include "models/xasr_zipformer/import/metadata.h"
#include "models/xasr_zipformer/import/tensor_contract.h"

namespace vestral::models::xasr_zipformer {
namespace {

using ggml_runtime::GgufMetadata;
using ggml_runtime::GgufMetadataValue;

// The base pack geometry that the tests alter one or two keys at a time, so it has to stay
// acceptable to read_xasr_metadata as it stands. XasrTensorContract also takes its tensor counts
// and shapes from these numbers, so a change here moves its expected values.
GgufMetadata tiny_metadata() {
    GgufMetadata m;
    auto text = [&](const char* key, const char* value) { m.values[key] = GgufMetadataValue{std::string(value)}; };
    auto u32 = [&](const char* key, std::uint32_t value) { m.values[key] = GgufMetadataValue{value}; };
    // The eight text lists below hold one entry per stack, so this count and their lengths must
    // change together.
    u32("xasr.num_stacks", 2);
    text("xasr.num_encoder_layers", "1,1");
    text("xasr.encoder_dims", "32,48");
    text("xasr.query_head_dims", "8,8");
    text("xasr.value_head_dims", "4,4");
    text("xasr.num_heads", "2,2");
    text("xasr.cnn_module_kernels", "5,5");
    text("xasr.left_context_len", "48,24");
    text("xasr.downsampling_factors", "1,2");
    u32("xasr.feature_dim", 80);
    u32("xasr.decode_chunk_len", 32);
    u32("xasr.joiner_dim", 128);
    u32("xasr.decoder_context_size", 2);
    u32("xasr.vocab_size", 24);
    u32("xasr.blank_id", 0);
    return m;
}

// A number may be stored as u32, as u64 or as text, and the reader must give the same geometry for
// each. Text may carry spaces and a plus sign, both alone and inside a list entry.
TEST(XasrMetadata, ReadsEveryValueForm) {
    GgufMetadata m = tiny_metadata();
    m.values["xasr.num_stacks"] = GgufMetadataValue{std::uint64_t{2}};
    m.values["xasr.vocab_size"] = GgufMetadataValue{std::string(" +24 ")};
    m.values["xasr.encoder_dims"] = GgufMetadataValue{std::string("32 , +48")};
    auto read = read_xasr_metadata(m);
    // The streamed error() runs only when the assertion fails, so it is not called on a result
    // that holds a value.
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->encoder_dims, (std::vector<std::uint64_t>{32, 48}));
    EXPECT_EQ(read->vocab_size, 24u);
    EXPECT_EQ(read->max_encoder_dim(), 48u);
    // Eight lists of two entries of 8 bytes come to 128 bytes, the least the quote may give.
    EXPECT_TRUE(quote_xasr_metadata(*read).value() >= 8 * 16);
}

// Where a pack has more than one fault, the order of the checks decides which one is reported. The
// expected texts fix that order as well as the wording.
TEST(XasrMetadata, RefusesInTheCheckOrder) {
    struct Case {
        // Keys written over tiny_metadata() before the read. Two changes in one case put two
        // faults in the pack, to show which is found first.
        std::vector<std::pair<std::string, GgufMetadataValue>> changes;
        std::string error;
    };
    auto text = [](const char* v) { return GgufMetadataValue{std::string(v)}; };
    auto u32 = [](std::uint32_t v) { return GgufMetadataValue{v}; };
    // With num_stacks at 1 the lists still have two entries, and the first one checked,
    // num_encoder_layers, gets the blame. A list key holding a number counts as missing. An
    // oversized blank_id beats a zero vocab_size, so values are converted to their type before
    // that range check. The layer ceiling applies to the sum over stacks: "4096,1" is refused as
    // 4097.
    const Case cases[] = {
        {{{"xasr.num_stacks", text("0")}}, "metadata 'xasr.num_stacks' is invalid: value must be greater than 0"},
        {{{"xasr.num_stacks", u32(1)}}, "metadata 'xasr.num_encoder_layers' is invalid: expected 1 entries, got 2"},
        {{{"xasr.encoder_dims", u32(3)}}, "missing required metadata key 'xasr.encoder_dims'"},
        {{{"xasr.num_heads", text("2;2")}}, "metadata 'xasr.num_heads' is invalid: entry 0 '2;2' is not usize: invalid digit found in string"},
        {{{"xasr.num_heads", text("2,")}}, "metadata 'xasr.num_heads' is invalid: entry 1 is empty"},
        {{{"xasr.num_heads", text(" ")}}, "metadata 'xasr.num_heads' is invalid: value must be non-empty"},
        {{{"xasr.value_head_dims", text("4,0")}}, "metadata 'xasr.value_head_dims' is invalid: value must be greater than 0"},
        {{{"xasr.feature_dim", text("-1")}}, "metadata 'xasr.feature_dim' is invalid: cannot parse '-1' as u64: invalid digit found in string"},
        {{{"xasr.blank_id", text("4294967296")}}, "metadata 'xasr.blank_id' is invalid: value does not fit target u32"},
        {{{"xasr.vocab_size", u32(0)}, {"xasr.blank_id", text("4294967296")}}, "metadata 'xasr.blank_id' is invalid: value does not fit target u32"},
        {{{"xasr.vocab_size", u32(0)}}, "metadata 'xasr.vocab_size' is invalid: value must be greater than 0"},
        {{{"xasr.num_heads", text("2048,2")}}, "metadata 'xasr.num_heads' is invalid: value 2048 exceeds the architecture ceiling 1024"},
        {{{"xasr.num_encoder_layers", text("4096,1")}}, "metadata 'xasr.num_encoder_layers' is invalid: value 4097 exceeds the architecture ceiling 4096"},
        {{{"xasr.vocab_size", u32(1000001)}}, "metadata 'xasr.vocab_size' is invalid: value 1000001 exceeds the architecture ceiling 1000000"},
        {{{"xasr.blank_id", u32(24)}}, "metadata 'xasr.blank_id' is invalid: blank_id 24 out of range for vocab_size 24"},
        {{{"xasr.decoder_context_size", u32(3)}}, "metadata 'xasr.decoder_context_size' is invalid: stateless X-ASR predictor expects context_size=2, got 3"},
        {{{"xasr.joiner_dim", u32(600)}}, "metadata 'xasr.joiner_dim' is invalid: joiner_dim 600 must be a multiple of the decoder conv group count 128"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh map, so the changes of one case do not reach the next.
        GgufMetadata m = tiny_metadata();
        for (const auto& [key, value] : c.changes) m.values[key] = value;
        auto read = read_xasr_metadata(m);
        ASSERT_FALSE(read) << c.error;
        EXPECT_EQ(read.error().to_string(), c.error);
    }
    // The highest accepted values, one step below the refusals above: blank_id 23 is the last id
    // of 24, and 4095 + 1 layers is exactly the ceiling of 4096.
    GgufMetadata highest = tiny_metadata();
    highest.values["xasr.blank_id"] = u32(23);
    highest.values["xasr.num_encoder_layers"] = text("4095,1");
    EXPECT_TRUE(read_xasr_metadata(highest));
}

// A value that is neither object nor array, or a short array, names the record in the reader's words.
TEST(XasrConfig, ErrorsNameTheRecord) {
    // The column is that of the value's last character: "abc" with its quotes ends at 5, true at
    // 4. An array is read by position, so [[1]] is a record whose first field is given and whose
    // other 13 are not, which makes its length 1.
    const std::pair<const char*, const char*> cases[] = {
        {R"("abc")", R"(invalid type: string "abc", expected struct XasrZipformerConfigJson at line 1 column 5)"},
        {"5", "invalid type: integer `5`, expected struct XasrZipformerConfigJson at line 1 column 1"},
        {"true", "invalid type: boolean `true`, expected struct XasrZipformerConfigJson at line 1 column 4"},
        {"null", "invalid type: null, expected struct XasrZipformerConfigJson at line 1 column 4"},
        {"[[1]]", "invalid length 1, expected struct XasrZipformerConfigJson with 14 elements at line 1 column 5"},
    };
    for (const auto& [text, error] : cases) {
        auto parsed = parse_xasr_config_json(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().to_string(), error) << text;
    }
}

// The same geometry as tiny_metadata(), in JSON. The extra "unknown" key must be passed over
// without an error.
const std::string kTinyConfig =
    R"({"num_encoder_layers":[1,1],"encoder_dims":[32,48],"query_head_dims":[8,8],"value_head_dims":[4,4],"num_heads":[2,2],)"
    R"("cnn_module_kernels":[5,5],"left_context_len":[48,24],"downsampling_factors":[1,2],"feature_dim":80,"decode_chunk_len":32,)"
    R"("joiner_dim":128,"decoder_context_size":2,"vocab_size":24,"blank_id":0,"unknown":true})";

TEST(XasrConfig, ChecksStacksAndVocabulary) {
    auto parsed = parse_xasr_config_json(kTinyConfig);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(check_xasr_config(*parsed));
    // The array form has no names, so the order of the fields is part of the format: eight lists,
    // then six numbers in the order kTinyConfig gives them. The eleventh element, 128, must
    // therefore land in joiner_dim.
    auto positional = parse_xasr_config_json("[[1],[32],[8],[4],[2],[5],[48],[1],80,32,128,2,24,0]");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->joiner_dim, 128u);
    EXPECT_FALSE(parse_xasr_config_json(R"({"num_encoder_layers":[-1]})"));
    XasrZipformerConfigJson c = *parsed;
    // The config has no stack count of its own. The expected 2 comes from the length of
    // num_encoder_layers.
    c.num_heads = {2};
    EXPECT_EQ(check_xasr_config(c).error(), "xasr-zipformer config 'num_heads' has 1 entries, expected 2 (one per stack)");
    // Going back to the parsed config undoes the short num_heads, which would otherwise be
    // reported again in place of blank_id.
    c = *parsed;
    c.blank_id = 24;
    EXPECT_EQ(check_xasr_config(c).error(), "xasr-zipformer config blank_id 24 is out of range for vocab_size 24");
    // blank_id is still 24 here and out of range too, so this also shows that an empty vocabulary
    // is reported before the blank_id range.
    c.vocab_size = 0;
    EXPECT_EQ(check_xasr_config(c).error(), "xasr-zipformer config vocab_size must be > 0");
    // Refused before tokens.txt is given a slot per id: a table of billions would not fit memory.
    c = *parsed;
    // The value still fits 32 bits, so the limit check has to stop it, not the number's type.
    c.vocab_size = 4'000'000'000u;
    const auto over = check_xasr_config(c);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "xasr-zipformer config vocab_size 4000000000 exceeds the token table limit 1000000");
    // The limit itself is allowed, as in the pack reader, which first refuses 1000001.
    c.vocab_size = 1'000'000;
    EXPECT_TRUE(check_xasr_config(c));
    c = *parsed;
    // Two faults at once: the empty layer list must be named before the zero vocab_size.
    c.vocab_size = 0;
    c.num_encoder_layers.clear();
    EXPECT_EQ(check_xasr_config(c).error(), "xasr-zipformer config num_encoder_layers must not be empty");
}

// A config the pack reader would refuse is refused before anything is written, in its words.
TEST(XasrConfig, RefusesWhatThePackReaderRefuses) {
    auto parsed = parse_xasr_config_json(kTinyConfig);
    ASSERT_TRUE(parsed);
    using C = XasrZipformerConfigJson;
    // check_xasr_config puts this text in front of the message it passes on, so the cases below
    // list only the rest.
    const std::string reader = "xasr-zipformer config gives pack metadata the runtime refuses: ";
    // The first five messages are the metadata reader's own. The last three come from geometry
    // checks that go beyond it: the front end's 80 bins, a first stack that is not downsampled,
    // and a left context that covers a chunk's 45 frames, which 44 misses by one. A joiner_dim of
    // 600 lies between the multiples 512 and 640.
    const std::pair<std::function<void(C&)>, std::string> cases[] = {
        {[](C& c) { c.encoder_dims = {32, 0}; }, "metadata 'xasr.encoder_dims' is invalid: value must be greater than 0"},
        {[](C& c) { c.num_heads = {2048, 2}; }, "metadata 'xasr.num_heads' is invalid: value 2048 exceeds the architecture ceiling 1024"},
        {[](C& c) { c.decode_chunk_len = 0; }, "metadata 'xasr.decode_chunk_len' is invalid: value must be greater than 0"},
        {[](C& c) { c.decoder_context_size = 3; },
         "metadata 'xasr.decoder_context_size' is invalid: stateless X-ASR predictor expects context_size=2, got 3"},
        {[](C& c) { c.joiner_dim = 600; }, "metadata 'xasr.joiner_dim' is invalid: joiner_dim 600 must be a multiple of the decoder conv group count 128"},
        {[](C& c) { c.feature_dim = 40; }, "xasr-zipformer 'xasr.feature_dim' is 40 but the front end gives rows of 80 bins"},
        {[](C& c) { c.downsampling_factors = {2, 2}; }, "xasr-zipformer 'xasr.downsampling_factors' entry 0 is 2 but stack 0 runs at the embed rate (1)"},
        {[](C& c) { c.left_context_len = {44, 24}; }, "xasr-zipformer stack 0 left context 44 is shorter than the 45 frames a chunk attends to"},
    };
    for (const auto& [change, error] : cases) {
        // The copy keeps *parsed valid, so each change is the only fault in its config.
        C c = *parsed;
        change(c);
        const auto checked = check_xasr_config(c);
        ASSERT_FALSE(checked) << error;
        EXPECT_EQ(checked.error(), reader + error);
    }
}

TEST(XasrTokensTxt, SplitsAtTheLastSpace) {
    auto tokens = parse_xasr_tokens_txt("<blk> 0\r\n\n\u2581a b 1\n  2\nc 3\nlate 1\nbeyond 9\n", 4);
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(*tokens, (std::vector<std::string>{"<blk>", "late", " ", "c"}));
    // A long line is quoted by its head of whole characters.
    std::string long_text;
    for (int i = 0; i < 100; ++i) long_text += "\u00e9";
    // The expected head is the x and 39 two-byte letters: 40 characters in 79 bytes. The odd
    // length matters, as an 80-byte cut would split the next letter in two.
    const std::string head = "x" + long_text.substr(0, 39 * 2) + "\"\u2026";
    // Lines are counted from 1. A malformed line is reported ahead of a missing id: the first two
    // texts also leave ids without a token, yet the line is what they are refused for.
    const std::pair<std::string, std::string> refused[] = {
        {"a 0\nnospace\n", "xasr-zipformer tokens.txt line 2 is not '<symbol> <id>': \"nospace\""},
        {"a x1\n", "xasr-zipformer tokens.txt line 1 has a non-integer id \"x1\""},
        {"a 0\nb 2\n", "xasr-zipformer tokens.txt is missing token for id 1"},
        {"x" + long_text + "\n", "xasr-zipformer tokens.txt line 1 is not '<symbol> <id>': \"" + head},
        {"a x" + long_text + "\n", "xasr-zipformer tokens.txt line 1 has a non-integer id \"" + head},
    };
    for (auto [text, error] : refused) EXPECT_EQ(parse_xasr_tokens_txt(text, 3).error(), error);
}

TEST(XasrTensorContract, CompactNamesCountsAndRoles) {
    // Stack and layer numbers join their letter, and the inner "encoder" that some stacks have is
    // dropped, so both layouts give the form E2.L0. A match may be part of a segment, as in
    // DS_output, and segments with no short form, such as self_attn1, stay whole.
    const std::pair<const char*, const char*> names[] = {
        {"encoder.encoders.2.encoder.layers.0.conv_module1.depthwise_conv.chunkwise_conv_scale", "E2.L0.CM1.DW.KC_scale"},
        {"encoder.encoders.0.layers.3.self_attn_weights.linear_pos.weight", "E0.L3.SAW.LP.weight"},
        {"encoder_embed.convnext.pointwise_conv1.bias", "EE.CX.PW1.bias"},
        {"encoder.downsample_output.bias", "encoder.DS_output.bias"},
        {"decoder.embedding.weight", "decoder.EMB.weight"},
        {"encoder.encoders.1.encoder.layers.0.self_attn1.in_proj.weight", "E1.L0.self_attn1.IP.weight"},
        {"joiner.output_linear.bias", "joiner.OL.bias"},
    };
    for (auto [from, to] : names) EXPECT_EQ(compact_xasr_tensor_name(from), to);
    auto m = read_xasr_metadata(tiny_metadata());
    ASSERT_TRUE(m);
    // This comes to 125 tensors, 49 for each of the two layers.
    EXPECT_EQ(xasr_runtime_tensor_requirements(*m).size(), 16u + 2 + 49 * 2 + 9);
    XasrZipformerMetadata one = *m;
    // The eight per-stack lists are cut to one entry so that they agree with the num_stacks of 1
    // set below.
    for (auto* list : {&one.num_encoder_layers, &one.encoder_dims, &one.query_head_dims, &one.value_head_dims, &one.num_heads,
                       &one.cnn_module_kernels, &one.left_context_len, &one.downsampling_factors}) {
        list->resize(1);
    }
    one.num_stacks = 1;
    // Set after the resize, which would leave one layer. Two layers in one stack keep the layer
    // total at 2, so the count falls only by the 2 tensors the second stack added: 125 - 2 = 123.
    one.num_encoder_layers = {2};
    EXPECT_EQ(xasr_runtime_tensor_requirements(one).size(), 123u);
    const XasrContractMap contract = xasr_runtime_contract_map(*m);
    // Being in the contract is not enough for an exact shape: this bias is bound only by its rank,
    // so asking for its dimensions is an error, and a different one from that of an unknown name.
    EXPECT_EQ(xasr_contract_exact_shape(contract, "E0.L0.FF1.IP.bias").error(), "tensor 'E0.L0.FF1.IP.bias' contract shape is not exact: expected rank 1");
    EXPECT_EQ(xasr_contract_exact_shape(contract, "E9.x").error(), "tensor 'E9.x' is not part of the xasr-zipformer runtime contract");
    // The last dimension, 48, is the second stack's entry in encoder_dims.
    EXPECT_EQ(xasr_contract_exact_shape(contract, "E1.L0.CM2.DW.CC.weight").value(), (std::vector<std::uint64_t>{3, 1, 48}));
    // Only the second stack has a downsampling factor above 1, so it has this tensor and the first
    // stack does not.
    EXPECT_TRUE(contract.contains("E1.DS.bias"));
    EXPECT_FALSE(contract.contains("E0.DS.bias"));
    // The ending tested is ".weight" with its dot: ".weight" alone gives 1, while "weight" gives 5
    // like a bias. A weight whose name starts with "encoder." gives 0, but the compact E0 form
    // gives 1, so the role depends on which form of the name is passed.
    const std::pair<const char*, std::uint8_t> roles[] = {
        {"encoder.x.weight", 0}, {"E0.L0.FF1.IP.weight", 1}, {"joiner.OL.bias", 5}, {".weight", 1}, {"decoder.EMB.weight", 1}, {"weight", 5}};
    for (auto [name, role] : roles) EXPECT_EQ(xasr_tensor_role(name), role) << name;
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
