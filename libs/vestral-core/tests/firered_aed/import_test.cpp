// The FireRed AED checkpoint import: the dict.txt reader's rules, the seeded folder's pack (keys,
// names, dims, storage types with and without quantization, also read by a GGUF reader of its
// own) and the folder faults the import refuses, leaving no pack behind.
#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "aed_fixture.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "models/firered_aed/import/dict_txt.h"
#include "packs/gguf_tensor_index.h"
#include "token_list_bound.h"

namespace vestral::models::firered_aed {
namespace {

using test::AedCheckpoint;
namespace fs = std::filesystem;

// Works on bytes, so a multi-byte character passed as the piece is repeated whole; zero times
// gives an empty string.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The id is what follows the last space of a line, so a token keeps its inner and leading spaces.
// Lines may come in any order because the id alone places the token, and blank lines and CRLF
// endings are accepted.
TEST(FireRedDict, ReadsTokensByIdWithTheSpaceStandIn) {
    // In the first case the ids arrive as 1, 0, 2 and the result is ordered 0, 1, 2, with <space>
    // stored as one plain space. The last case holds the same token under two ids, which is
    // allowed; only a repeated id is refused.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"<space> 1\r\n\r\na b 0\n  x 2\n", {"a b", " ", "  x"}},
        {"z +0\n\n", {"z"}},
        {"<sos> 0\n<sos> 1\n", {"<sos>", "<sos>"}},
    };
    for (const auto& [text, tokens] : cases) {
        auto parsed = parse_firered_dict(text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, tokens) << text;
    }
    // When a token appears twice, the lookup gives the lowest id.
    EXPECT_EQ(find_firered_special_token({"<sos>", "<sos>"}, "<sos>").value(), 0u);
}

// Ids must run from 0 without a gap or a repeat, and each message names the first thing that
// breaks this or the line that cannot be read.
TEST(FireRedDict, RefusesMalformedLinesAndGaps) {
    const std::pair<std::string, std::string> cases[] = {
        {"x\n", "firered-aed dict.txt line 1 is not '<token> <id>': \"x\""},
        {"a 0\n\nx 5 \n", "firered-aed dict.txt line 3 has an unparseable id \"\": cannot parse integer from empty string"},
        {"x -1\n", "firered-aed dict.txt line 1 has an unparseable id \"-1\": invalid digit found in string"},
        // Controls are escaped and a long line is cut to a whole-character head.
        {"a\x01\"b\n", "firered-aed dict.txt line 1 is not '<token> <id>': \"a\\u{1}\\\"b\""},
        {"a 1\x1b[31m\n", "firered-aed dict.txt line 1 has an unparseable id \"1\\u{1b}[31m\": invalid digit found in string"},
        {"x" + repeated("\u00e9", 100) + "\n", "firered-aed dict.txt line 1 is not '<token> <id>': \"x" + repeated("\u00e9", 39) + "\"\u2026"},
        {"a 0\nb 0\n", "firered-aed dict.txt has a duplicate id 0"},
        {"a 0\nb 1\nc 3\n", "firered-aed dict.txt is missing token id 2"},
        {"\n \n", "firered-aed dict.txt produced an empty vocab"},
        {"a\x80 0\n", "firered-aed dict.txt is not valid UTF-8"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(parse_firered_dict(text).error(), message) << text;
    EXPECT_EQ(find_firered_special_token({"a"}, "<sos>").error(), "firered-aed dict.txt has no '<sos>' token");
}

TEST(FireRedDict, ReadsAsManyTokensAsAPackMayHoldAndNoMore) {
    testing::expect_token_list_bound([](std::string_view text) { return parse_firered_dict(text); }, "firered-aed dict.txt has more than 1000000 tokens");
}

TEST_F(AedCheckpoint, ThePackHoldsTheGeometryNamesDimsAndStorageTypes) {
    const test::OpenedPack pack(test::imported_pack());
    const FireRedConfig& c = pack.config;
    // Two of these values follow from others. The head width is 32 / 4 = 8. The subsampled width
    // is 8 channels times 19 bins, as a 3-wide convolution of stride two takes 80 bins to 39 and
    // then to 19, which gives 152.
    EXPECT_EQ((std::vector<std::uint64_t>{c.encoder_n_layers, c.d_model, c.n_heads, c.head_dim, c.ffn_dim, c.conv_kernel, c.subsample_channels,
                                          c.subsample_out_dim, c.feature_dim, c.pe_len, c.decoder_n_layers, c.decoder_ffn_dim, c.decoder_pe_len,
                                          c.vocab_size, c.sos_token_id, c.eos_token_id, c.pad_token_id}),
              (std::vector<std::uint64_t>{2, 32, 4, 8, 64, 3, 8, 152, 80, 1599, 2, 64, 64, 31, 0, 1, 2}));
    const auto& tokens = std::get<std::vector<std::string>>(pack.metadata.values.at("tokenizer.ggml.tokens").v);
    ASSERT_EQ(tokens.size(), 31u);
    EXPECT_EQ(tokens[4], " ");
    auto index = ggml_runtime::parse_gguf_tensor_index(*pack.source, ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(index);
    // Dims are listed fastest-varying first, the reverse of the checkpoint's shapes: the depthwise
    // kernel is [64, 1, 3] there and {3, 1, 64} here. Without quantization the listed weight
    // matrices and the position table are f16, while the bias vectors, the normalisation vector
    // and the mel filterbank stay f32.
    const std::tuple<const char*, std::vector<std::uint64_t>, const char*> expected[] = {
        {"enc.blk.0.conv.dw.weight", {3, 1, 64}, "f16"},    {"enc.blk.0.conv.pw1.weight", {32, 128}, "f16"},
        {"enc.blk.1.attn.pos_bias_u", {32}, "f32"},         {"enc.subsample.conv1.weight", {3, 3, 1, 8}, "f16"},
        {"enc.subsample.out.weight", {152, 32}, "f16"},    {"enc.pos_enc.pe", {32, 1599}, "f16"},
        {"dec.tok_emb.weight", {32, 31}, "f16"},           {"dec.blk.1.ffn.up.weight", {32, 64}, "f16"},
        {"dec.blk.0.self_attn.q.bias", {32}, "f32"},        {"frontend.cmvn.inv_stddev", {80}, "f32"},
        {"firered.mel_filters", {80, 257}, "f32"},
    };
    for (const auto& [name, dims, type] : expected) {
        const auto* t = ggml_runtime::find_gguf_tensor_entry(*index, name);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(t->dims, dims) << name;
        EXPECT_EQ(t->type_name, type) << name;
    }
    // Two encoder layers of 34 tensors and two decoder layers of 24, plus 7, 5 and 3 outside the
    // layers, make 131. A tensor added to a layer changes this sum and the layer-count text in
    // hostile_pack_test.cpp.
    EXPECT_EQ(index->tensors().size(), 2 * 34 + 7 + 2 * 24 + 5 + 3);
    // The checkpoint carries a CTC head, which the import recognises but leaves out of the pack.
    EXPECT_EQ(ggml_runtime::find_gguf_tensor_entry(*index, "ctc.ctc_lo.weight"), nullptr);
}

TEST_F(AedCheckpoint, QuantizationKeepsEncoderMatricesAtQ8AndTheRestAsTheyWere) {
    testing::TempDir dir;
    // Q4_K is requested so that the types below show where the import departs from the request.
    auto written = convert_local_firered_aed_source_to_runtime_pack(test::import_request(test::aed_folder(), dir / "q.vstr", pack_import::ImportQuantization::Q4_K));
    ASSERT_TRUE(written) << written.error().message;
    const test::OpenedPack pack(dir / "q.vstr");
    auto index = ggml_runtime::parse_gguf_tensor_index(*pack.source, ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(index);
    // No input width here is a multiple of 256, so the decoder's matrices also take Q8_0.
    const std::pair<const char*, const char*> expected[] = {{"enc.blk.0.attn.q.weight", "q8_0"}, {"enc.blk.0.conv.pw2.weight", "q8_0"},
                                                           {"enc.subsample.out.weight", "f16"},  {"dec.blk.0.ffn.up.weight", "q8_0"},
                                                           {"dec.out_proj.weight", "q8_0"},      {"dec.tok_emb.weight", "f16"},
                                                           {"enc.blk.0.conv.dw.weight", "f16"},  {"dec.blk.0.ffn.up.bias", "f32"}};
    for (auto [name, type] : expected) EXPECT_EQ(ggml_runtime::find_gguf_tensor_entry(*index, name)->type_name, type) << name;
    // Both kinds of matrix end as q8_0 in this small pack, so the stored types cannot tell them
    // apart. The role codes are therefore checked directly: 0 for an encoder matrix, 1 for a
    // decoder matrix and 5 for a bias, which is left unquantized.
    EXPECT_EQ(classify_encoder_decoder_tensor_role("enc.blk.0.attn.q.weight"), 0);
    EXPECT_EQ(classify_encoder_decoder_tensor_role("dec.out_proj.weight"), 1);
    EXPECT_EQ(classify_encoder_decoder_tensor_role("dec.blk.0.ffn.up.bias"), 5);
    // A GGUF reader of its own checks the keys, the token list and every name, dims and type of
    // the packs written without quantization, with q8_0 and with q4_k.
    const std::string command = "/usr/bin/python3 " + std::string(VESTRAL_TEST_SOURCE_DIR) + "/check_pack.py " + test::aed_folder().string() +
                                " none=" + test::imported_pack().string() + " q8_0=" + test::imported_pack(pack_import::ImportQuantization::Q8_0).string() +
                                " q4_k=" + (dir / "q.vstr").string();
    // The result is zero only if the script ran and found no fault, so the test also fails where
    // python3 is not at this path. The command is printed so that it can be repeated by hand.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Binary mode keeps every byte as stored, which the offset arithmetic of the helpers below depends
// on.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A safetensors file starts with its header's length as eight little-endian bytes. The loop takes
// the highest byte first: 10 02 followed by zeros gives 0x210, or 528. The cast to unsigned char
// keeps bytes above 0x7f from being sign-extended. The file must hold at least 8 bytes.
std::uint64_t header_length(const std::string& file) {
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(file[static_cast<std::size_t>(i)]);
    return length;
}

// The checkpoint with one text of its header replaced; the payloads stay where they were.
std::string edited(const std::string& file, const std::string& from, const std::string& to) {
    const std::uint64_t length = header_length(file);
    std::string header = file.substr(8, length);
    // Only the first match is replaced, so the searched text must be specific enough to hit the
    // intended entry.
    const auto at = header.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) header.replace(at, from.size(), to);
    while (header.size() % 8 != 0) header += ' ';
    // The edit and the padding spaces can change the header's size, so the length prefix is
    // written anew, lowest byte first. A stale length would cut the JSON short or run into the
    // payload.
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
    // Tensor offsets count from the end of the header, so the payload can move as one block
    // without any offset being rewritten.
    return out + header + file.substr(8 + length);
}

// The quotes make the match cover a whole JSON key, so a name that is merely part of a longer one
// is left alone.
std::string renamed(const std::string& file, const std::string& from, const std::string& to) {
    return edited(file, "\"" + from + "\"", "\"" + to + "\"");
}

// The checkpoint with the first value of an f32 tensor made NaN.
std::string with_nan(std::string file, const std::string& name) {
    // The entry is matched as literal header text, spacing included, so this works only for F32
    // tensors of shape [32] whose fields stand in this order.
    const std::string entry = "\"" + name + "\": {\"dtype\": \"F32\", \"shape\": [32], \"data_offsets\": [";
    const auto at = file.find(entry);
    EXPECT_NE(at, std::string::npos) << name;
    if (at == std::string::npos) return file;
    // The value's place in the file is the 8-byte prefix, plus the header, plus the tensor's own
    // start offset. The number is read up to the first non-digit, and 20 characters are enough for
    // the digits of any 64-bit offset.
    const std::size_t begin = 8 + header_length(file) + std::stoull(file.substr(at + entry.size(), 20));
    // Little-endian 0x7fc00000, a quiet NaN. Four bytes replace four, so the length and the
    // offsets stay valid.
    const char nan[] = {0, 0, '\xc0', '\x7f'};
    file.replace(begin, 4, nan, 4);
    return file;
}

TEST_F(AedCheckpoint, FolderFaultsAreRefusedWithoutAPack) {
    const fs::path source = test::aed_folder();
    const std::string model = read_text(source / "model.safetensors"), dict = read_text(source / "dict.txt");
    const std::string cmvn = read_text(source / "cmvn.txt");
    // The normalisation text comes last so that a case can omit it; left empty, it means the
    // source folder's own cmvn.txt.
    struct Case {
        std::string model, dict, message;
        std::string cmvn_text;
    };
    // The CTC weight is the one renamed to plant a foreign name, because the pack does not need it
    // and its absence raises no fault of its own. Layer "01" reads as layer 1 and so collides with
    // the real one. In the half-precision case 64 x 3 values of 4 bytes fill the same 768 bytes as
    // 64 x 6 of 2, so the payload size still fits and the even kernel is what gets refused. The
    // extra dictionary line makes 32 tokens against an output projection of 31.
    const Case cases[] = {
        {renamed(model, "encoder.layer_stack.0.conv.batch_norm.weight", "encoder.layer_stack.0.conv.batch_norm.weigh"), dict,
         "firered-aed source is missing tensor 'encoder.layer_stack.0.conv.batch_norm.weight'"},
        {renamed(model, "ctc.ctc_lo.weight", "decoder.layer_stack.0.self_attn.w_ks.bias"), dict,
         "firered-aed source has an unrecognized tensor 'decoder.layer_stack.0.self_attn.w_ks.bias'"},
        {renamed(model, "ctc.ctc_lo.weight", "ctcx.weight"), dict, "firered-aed source has an unrecognized tensor 'ctcx.weight'"},
        {renamed(model, "ctc.ctc_lo.weight", "encoder.layer_stack.01.mhsa.w_qs.weight"), dict,
         "firered-aed import mapped duplicate destination tensor 'enc.blk.1.attn.q.weight'"},
        {model, "<bos>" + dict.substr(5), "firered-aed dict.txt has no '<sos>' token"},
        // The same payload read as six half-precision taps.
        {edited(model, "\"encoder.layer_stack.0.conv.depthwise_conv.weight\": {\"dtype\": \"F32\", \"shape\": [64, 1, 3]",
                "\"encoder.layer_stack.0.conv.depthwise_conv.weight\": {\"dtype\": \"F16\", \"shape\": [64, 1, 6]"),
         dict, "firered-aed conv kernel 6 must be odd (symmetric padding)"},
        {edited(model, "\"encoder.layer_stack.0.conv.depthwise_conv.weight\": {\"dtype\": \"F32\", \"shape\": [64, 1, 3]",
                "\"encoder.layer_stack.0.conv.depthwise_conv.weight\": {\"dtype\": \"F32\", \"shape\": [64, 3, 1]"),
         dict, "firered-aed depthwise conv has unexpected shape [64, 3, 1] (want [64, 1, k])"},
        {with_nan(model, "decoder.layer_norm_out.bias"), dict, "safetensors tensor 'decoder.layer_norm_out.bias' contains non-finite F32 value"},
        // Two filterbank values leave no subsampled width.
        {model, dict, "firered-aed subsampling out dim 152 != 8 channels x subsampled 2-mel width (0)", " [\n  10.0 20.0 10\n  20.0 50.0 0 ]\n"},
        {model, dict + "extra 31\n", "firered-aed output projection vocab 31 != dict.txt tokens 32"},
    };
    // Each case gets a folder of its own, so no output or input of an earlier case can affect a
    // later one.
    for (const Case& c : cases) {
        testing::TempDir dir;
        testing::write_bytes(dir / "cmvn.txt", c.cmvn_text.empty() ? cmvn : c.cmvn_text);
        testing::write_bytes(dir / "model.safetensors", c.model);
        testing::write_bytes(dir / "dict.txt", c.dict);
        auto written = convert_local_firered_aed_source_to_runtime_pack(test::import_request(dir.path(), dir / "out.vstr"));
        ASSERT_FALSE(written) << c.message;
        EXPECT_EQ(written.error().message, c.message);
        // A refusal must leave nothing at the output path, since a partial pack there could be
        // taken for a finished one.
        EXPECT_FALSE(fs::exists(dir / "out.vstr")) << c.message;
    }
    // The unmodified source folder is used here, so the output's extension is the only thing left
    // to refuse.
    testing::TempDir dir;
    EXPECT_EQ(convert_local_firered_aed_source_to_runtime_pack(test::import_request(source, dir / "out.vst")).error().message,
              "local-source converter output '" + (dir / "out.vst").string() + "' must end with .vstr (Vestral native runtime pack)");
}

}  // namespace
}  // namespace vestral::models::firered_aed
