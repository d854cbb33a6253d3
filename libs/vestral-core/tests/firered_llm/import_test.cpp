// The FireRed LLM three-input import: the merged Qwen2 checks on shapes and config.json, the
// seeded checkpoint folder's pack (keys, token table, names, dims, storage types, also read by an
// independent GGUF reader) and the input faults it refuses (among them a vocabulary whose written
// tokenizer cannot encode the prompt), leaving no pack behind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "checkpoint_pack.h"
#include "llm_fixture.h"
#include "models/firered_llm/import/checkpoint_import.h"
#include "models/firered_llm/decoder/written_pack_check.h"
#include "models/firered_llm/import/config.h"
#include "models/firered_llm/import/encoder_geometry.h"
#include "models/firered_llm/import/qwen2_import.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "script_folder.h"

namespace vestral::models::firered_llm {
namespace {

namespace fs = std::filesystem;
using Dims = std::vector<std::uint64_t>;

using test::checkpoint_folder;

// A request on the "chain" checkpoint, which the import tests below share; without `q` the
// matrices are not quantized.
FireRedLlmImportRequest request_for(const fs::path& output, pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
    return test::import_request(checkpoint_folder().path / "chain", output, q);
}

// The few merged-Qwen2 tensors the geometry check is given here. Shapes are in the checkpoint's
// order, output rows before input width, and no tensor has data behind it, so the check has to
// work from names, dtypes and shapes alone. The logits head takes the embedding's shape, and
// `with_head` false leaves it out to provoke the missing-tensor refusal.
pack_import::SafetensorsTensorTable qwen2_table(Dims embed, Dims q, Dims k, Dims gate, bool with_head = true) {
    pack_import::SafetensorsTensorTable t;
    auto add = [&](std::string name, Dims shape) { t.tensors.push_back({std::move(name), "F32", std::move(shape), {}}); };
    add("model.embed_tokens.weight", embed);
    add("model.layers.0.self_attn.q_proj.weight", q);
    add("model.layers.0.self_attn.k_proj.weight", k);
    add("model.layers.0.mlp.gate_proj.weight", gate);
    if (with_head) add("lm_head.weight", embed);
    return t;
}

TEST(FireRedLlmQwen2Source, DerivesTheGeometryFromShapesAndConfig) {
    pack_import::Qwen2ConfigJson config;
    config.num_attention_heads = 28;
    config.num_key_value_heads = 4;
    // The head width is 3584 / 28 = 128, and the key projection's 512 rows agree with 4 kv heads
    // of 128. The feed-forward width is the gate projection's 18944 rows, and the single layer 0
    // gives a layer count of 1. The config sets nothing but the two head counts, so the 32768
    // positions expected below are what a config without a position count gets.
    auto g = check_firered_llm_qwen2_source(qwen2_table({152064, 3584}, {3584, 3584}, {512, 3584}, {18944, 3584}), config, 3584);
    ASSERT_TRUE(g) << g.error().message;
    // Gathering the fields in one vector lets a single comparison cover them all and print both
    // lists when one differs.
    EXPECT_EQ((Dims{g->n_layers, g->d_model, g->n_heads, g->n_kv_heads, g->head_dim, g->ffn_dim, g->vocab_size, g->max_positions}),
              (Dims{1, 3584, 28, 4, 128, 18944, 152064, 32768}));
}

TEST(FireRedLlmQwen2Source, RefusesShapesThatBreakTheConfig) {
    struct Case {
        // Optional because a key absent from config.json and a key set to 0 are refused with
        // different texts.
        std::optional<std::uint64_t> heads, kv_heads;
        std::uint64_t llm_dim;
        bool with_head;
        std::string message;
    };
    // Each row breaks one thing in an otherwise good source. With 8 kv heads the key projection
    // would need 8 * 128 = 1024 rows, not 512. A head count of 0 has to be refused before it is
    // used as a divisor. The last row is sound in itself but does not fit the adapter, whose
    // output width must equal d_model because its rows take the place of token embeddings.
    const Case cases[] = {
        {28, 8, 3584, true, "firered-llm qwen2 k_proj out-dim 512 != num_key_value_heads 8 * head_dim 128"},
        {28, std::nullopt, 3584, true, "firered-llm qwen2 config.json is missing num_key_value_heads"},
        {0, 4, 3584, true, "firered-llm qwen2 d_model 3584 is not a multiple of num_attention_heads 0"},
        {28, 4, 3584, false, "firered-llm merged-Qwen2 source is missing tensor 'lm_head.weight'"},
        {28, 4, 4096, true, "firered-llm qwen2 d_model 3584 != adapter llm_dim 4096"},
    };
    for (const Case& c : cases) {
        pack_import::Qwen2ConfigJson config;
        config.num_attention_heads = c.heads;
        config.num_key_value_heads = c.kv_heads;
        auto g = check_firered_llm_qwen2_source(qwen2_table({152064, 3584}, {3584, 3584}, {512, 3584}, {18944, 3584}, c.with_head), config, c.llm_dim);
        ASSERT_FALSE(g) << c.message;
        EXPECT_EQ(g.error().message, c.message);
    }
}

// The token table gets a slot per embedding row, and a zero-width embedding declares any number of
// rows in no bytes: the row count is held to the pack's vocabulary ceiling.
TEST(FireRedLlmQwen2Source, RefusesMoreRowsThanAPackMayDeclare) {
    pack_import::Qwen2ConfigJson config;
    config.num_attention_heads = 28;
    config.num_key_value_heads = 4;
    // The widths are all 0, the adapter's included, so the width comparisons hold (0 equals 0, and
    // 0 is a multiple of 28) and the row count is what is left to refuse.
    const auto over = check_firered_llm_qwen2_source(qwen2_table({4'000'000'000'000, 0}, {0, 0}, {0, 0}, {18944, 0}), config, 0);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "firered-llm qwen2 embedding row count 4000000000000 exceeds the token table limit 1000000");
    // The limit is inclusive: exactly 1000000 rows pass.
    const auto at_limit = check_firered_llm_qwen2_source(qwen2_table({1'000'000, 3584}, {3584, 3584}, {512, 3584}, {18944, 3584}), config, 3584);
    EXPECT_TRUE(at_limit) << at_limit.error().message;
}

// The layer-0 encoder and adapter shapes of a width-32 conformer (4 heads of 8) over 80 features
// and an adapter stacking 4 frames into width 32, with `changed` put in place of its shapes.
pack_import::SafetensorsTensorTable encoder_table(const std::vector<std::pair<std::string, Dims>>& changed = {}) {
    // The shapes agree with each other, so a case can break one at a time. The output projection
    // takes 152 = 8 channels * 19 bands left of the 80 features, linear1 takes 128 = 4 stacked
    // frames * width 32, and 4 heads of 8 make 32. The entry for layer 1 is there to make the
    // layer count 2. A map keeps the names unique, so a changed shape replaces the old one instead
    // of standing beside it.
    std::map<std::string, Dims> shapes = {
        {"encoder.layer_stack.0.mhsa.w_qs.weight", {32, 32}},       {"encoder.layer_stack.1.mhsa.w_qs.weight", {32, 32}},
        {"encoder.layer_stack.0.mhsa.pos_bias_u", {4, 8}},          {"encoder.layer_stack.0.ffn1.net.1.weight", {64, 32}},
        {"encoder.layer_stack.0.conv.depthwise_conv.weight", {64, 1, 3}}, {"encoder.input_preprocessor.conv.0.weight", {8, 1, 3, 3}},
        {"encoder.input_preprocessor.out.weight", {32, 152}},       {"encoder.positional_encoding.pe", {1, 1599, 32}},
        {"encoder_projector.linear1.weight", {32, 128}},            {"encoder_projector.linear2.weight", {32, 32}},
    };
    for (const auto& [name, dims] : changed) {
        // Empty dims mean that the tensor is to be removed, so this helper cannot express a tensor
        // of rank 0.
        if (dims.empty()) {
            shapes.erase(name);
        } else {
            shapes[name] = dims;
        }
    }
    pack_import::SafetensorsTensorTable t;
    for (const auto& [name, dims] : shapes) t.tensors.push_back({name, "F32", dims, {}});
    return t;
}

TEST(FireRedLlmEncoderSource, DerivesTheGeometryFromLayerZeroAndTheAdapter) {
    // The feature count is passed separately because it comes from cmvn.txt and not from a tensor;
    // the subsampled width is checked against it.
    auto g = read_firered_llm_encoder_geometry(encoder_table().tensors, 80);
    ASSERT_TRUE(g) << g.error().message;
    // In the expected list, 152 is the subsampled width, 1599 the length of the positional table
    // and the final 4 the downsampling, 128 / 32.
    EXPECT_EQ((Dims{g->n_layers, g->d_model, g->n_heads, g->head_dim, g->ffn_dim, g->conv_kernel, g->channels, g->subsample_out_dim, g->feature_dim,
                    g->pe_len, g->llm_dim, g->downsample_rate}),
              (Dims{2, 32, 4, 8, 64, 3, 8, 152, 80, 1599, 32, 4}));
}

// Some cases carry two faults, which pins the order of the checks as well as their texts: a
// missing positional table is named before the broken linear2, and the bias of the wrong rank
// before the broken output projection.
TEST(FireRedLlmEncoderSource, RefusesTheFirstShapeThatBreaksTheGeometry) {
    const std::string bias = "encoder.layer_stack.0.mhsa.pos_bias_u", out = "encoder.input_preprocessor.out.weight";
    const std::string linear1 = "encoder_projector.linear1.weight", linear2 = "encoder_projector.linear2.weight";
    struct Case {
        std::vector<std::pair<std::string, Dims>> changed;
        std::uint64_t features;
        std::string message;
    };
    // With heads of 7 the product is 4 * 7 = 28, not 32. With 40 features 9 bands are left per
    // channel, so 72 inputs are expected where the table has 152. With 0 channels the product is 0
    // for any feature count and matches the emptied projection, so the ceiling of 4096 has to
    // catch it. 4097 is one past that ceiling and is refused for it, not for the 152 that would no
    // longer fit. A linear1 input of 0 is a multiple of 32, so it gets past that check and is
    // caught as a downsampling of 0.
    const Case cases[] = {
        {{{"encoder.layer_stack.0.mhsa.w_qs.weight", {}}}, 80, "firered-llm source has no 'encoder.layer_stack.N.*' tensors"},
        // A missing table is reported before a broken adapter found later.
        {{{"encoder.positional_encoding.pe", {}}, {linear2, {32, 31}}}, 80, "firered-llm source is missing tensor 'encoder.positional_encoding.pe'"},
        {{{bias, {32}}, {out, {7}}}, 80, "firered-llm 'encoder.layer_stack.0.mhsa.pos_bias_u' has shape [32], expected rank 2"},
        {{{bias, {4, 7}}}, 80, "firered-llm heads 4 * head_dim 7 != d_model 32"},
        {{{"encoder.layer_stack.0.ffn1.net.1.weight", {64, 16}}}, 80, "firered-llm encoder FFN up-projection must be rank 2 with d_model input"},
        {{{"encoder.layer_stack.0.conv.depthwise_conv.weight", {64, 1, 4}}}, 80, "firered-llm conv kernel 4 must be odd (symmetric padding)"},
        {{}, 40, "firered-llm subsampling out dim 152 != 8 channels x subsampled 40-mel width (72)"},
        // Without subsampling channels nothing in the checkpoint grows with the features.
        {{{"encoder.input_preprocessor.conv.0.weight", {0, 1, 3, 3}}, {out, {32, 0}}}, 16'000'000,
         "firered-llm cmvn.txt gives 16000000 features, more than the 4096 mel bands a front end may make"},
        {{}, 4097, "firered-llm cmvn.txt gives 4097 features, more than the 4096 mel bands a front end may make"},
        {{{"encoder.positional_encoding.pe", {1, 1598, 32}}}, 80, "firered-llm encoder rel-pos table length 1598 must be odd (2*max-1)"},
        {{{linear2, {32, 31}}}, 80, "firered-llm adapter linear2 shape [32, 31] != expected [32, 32]"},
        {{{linear1, {32, 100}}}, 80, "firered-llm adapter linear1 input dim 100 is not a multiple of the encoder d_model 32"},
        {{{linear1, {32, 0}}}, 80, "firered-llm adapter downsample_rate resolved to 0"},
    };
    for (const Case& c : cases) {
        auto g = read_firered_llm_encoder_geometry(encoder_table(c.changed).tensors, c.features);
        ASSERT_FALSE(g) << c.message;
        EXPECT_EQ(g.error().message, c.message);
    }
}

// A merged file of one-value F32 vectors under `names`.
fs::path write_merged(const fs::path& dir, const std::vector<std::string>& names) {
    // A safetensors file is an 8-byte header length, the JSON header and then the data. The names
    // go into the JSON unescaped, so they must hold no quote or backslash.
    std::string header = "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Offsets count from the start of the data, not of the file: each value takes 4 bytes, so
        // the second tensor spans [4, 8).
        header += fmt::format("{}\"{}\":{{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[{},{}]}}", i ? "," : "", names[i], 4 * i, 4 * i + 4);
    }
    header += "}";
    // Pads the header with spaces to a multiple of 8. A header of 61 bytes gets 3, and the outer
    // remainder turns the 8 that a header of 64 would get into 0.
    header += std::string((8 - header.size() % 8) % 8, ' ');
    const fs::path path = dir / "merged.safetensors";
    std::ofstream out(path, std::ios::binary);
    // Taken after the padding, because the spaces count as part of the header.
    const std::uint64_t length = header.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    // The data is all zeros; the mapping tests look at names, not values. The stream is closed on
    // return, so the caller opens a complete file.
    out << header << std::string(4 * names.size(), '\0');
    return path;
}

TEST(FireRedLlmQwen2Tensors, MapsLayerNumbersAndRefusesOtherNames) {
    testing::TempDir dir;
    auto opened = pack_import::open_mapped_safetensors_at(write_merged(dir.path(), {"model.layers.+2.input_layernorm.weight", "model.layers.007.mlp.up_proj.weight"}));
    ASSERT_TRUE(opened);
    // Layer numbers are parsed and written back in plain decimal, so "+2" becomes 2 and "007"
    // becomes 7.
    auto mapped = map_firered_llm_qwen2_tensors(*opened, pack_import::ImportQuantization::None);
    ASSERT_TRUE(mapped) << mapped.error().message;
    ASSERT_EQ(mapped->size(), 2u);
    EXPECT_EQ((*mapped)[0].name, "llm.blk.2.attn_norm.weight");
    EXPECT_EQ((*mapped)[1].name, "llm.blk.7.ffn_up.weight");
    // Because numbers are normalised, layers "007" and "7" land on the same destination name, and
    // the import refuses instead of letting one overwrite the other. "model.layers.3" has no dot
    // after its number, so there is no layer suffix to map. Names outside the mapping are refused,
    // not dropped, even a harmless-looking buffer such as rotary_emb.inv_freq.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"model.layers.007.input_layernorm.weight", "model.layers.7.input_layernorm.weight"},
         "firered-llm import mapped duplicate destination tensor 'llm.blk.7.attn_norm.weight'"},
        {{"model.layers.x.input_layernorm.weight"}, "invalid numeric layer index in firered-llm qwen2 tensor 'model.layers.x.input_layernorm.weight': invalid digit found in string"},
        {{"model.layers.3"}, "invalid firered-llm qwen2 tensor suffix '3'"},
        {{"model.layers.0.self_attn.rotary_emb.inv_freq"}, "firered-llm merged-Qwen2 source has an unrecognized tensor 'model.layers.0.self_attn.rotary_emb.inv_freq'"},
        {{"model.layers.0.self_attn.o_proj.bias"}, "firered-llm merged-Qwen2 source has an unrecognized tensor 'model.layers.0.self_attn.o_proj.bias'"},
    };
    for (const auto& [names, message] : cases) {
        auto file = pack_import::open_mapped_safetensors_at(write_merged(dir.path(), names));
        ASSERT_TRUE(file) << message;
        auto refused = map_firered_llm_qwen2_tensors(*file, pack_import::ImportQuantization::None);
        ASSERT_FALSE(refused) << message;
        EXPECT_EQ(refused.error().message, message);
    }
}

using OpenedPack = vestral::testing::OpenedMetadata;

// Looks up each expected tensor by name in the pack's index and compares dims and storage type.
// Dims are in ggml order, the reverse of the checkpoint's: linear1 is {32, 128} there and {128,
// 32} here. Tensors that are not listed are not looked at.
void expect_tensors(const OpenedPack& pack, std::span<const std::tuple<const char*, Dims, const char*>> expected) {
    auto index = ggml_runtime::parse_gguf_tensor_index(*pack.source, ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(index);
    for (const auto& [name, dims, type] : expected) {
        const auto* t = ggml_runtime::find_gguf_tensor_entry(*index, name);
        // An ASSERT in a helper ends the helper and not the calling test, so the entries after a
        // missing one go unchecked while the test itself carries on.
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(t->dims, dims) << name;
        EXPECT_EQ(t->type_name, type) << name;
    }
}

TEST(FireRedLlmImport, ThePackHoldsTheGeometryTokensNamesAndStorageTypes) {
    // An empty folder path fails the test here, where the other tests on this checkpoint skip.
    ASSERT_FALSE(checkpoint_folder().path.empty());
    testing::TempDir dir;
    // The upper-case suffix is deliberate input: the output name check has to accept .VSTR as well
    // as .vstr.
    auto written = convert_local_firered_llm_source_to_runtime_pack(request_for(dir / "p.VSTR"), check_firered_llm_written_tokenizer);
    ASSERT_TRUE(written) << written.error().message;
    // One more than the highest id, 151646, which is the speech token that follows the turn end at
    // 151645.
    EXPECT_EQ(written->token_count, 151647u);
    const OpenedPack pack(dir / "p.VSTR");
    auto decoder = read_firered_llm_decoder_config(pack.metadata);
    ASSERT_TRUE(decoder) << decoder.error().to_string();
    // Read back through the decoder's own config reader, so the keys the import writes are shown
    // to be the ones the runtime looks for.
    EXPECT_EQ((Dims{decoder->n_layers, decoder->d_model, decoder->n_heads, decoder->n_kv_heads, decoder->head_dim, decoder->ffn_dim, decoder->vocab_size,
                    decoder->max_positions, decoder->speech_token_id, decoder->chatml_im_end_token_id}),
              (Dims{2, 32, 4, 2, 8, 64, 151647, 1024, 151646, 151645}));
    auto adapter = read_firered_llm_adapter_config(pack.metadata);
    ASSERT_TRUE(adapter);
    EXPECT_EQ((Dims{adapter->downsample_rate, adapter->llm_dim}), (Dims{4, 32}));
    // The model id is stored with its surrounding spaces. Blanks matter only when nothing else is
    // there, which the faulty inputs below show.
    EXPECT_EQ(std::get<std::string>(pack.metadata.values.at("vestral.model.id").v), " abc ");
    const auto& tokens = std::get<std::vector<std::string>>(pack.metadata.values.at("tokenizer.ggml.tokens").v);
    ASSERT_EQ(tokens.size(), 151647u);
    EXPECT_EQ(tokens[151645], "<|im_end|>");
    EXPECT_EQ(tokens[151646], "<speech>");
    const std::tuple<const char*, Dims, const char*> expected[] = {
        {"enc.blk.1.attn.q.weight", {32, 32}, "f16"},    {"adapter.linear1.weight", {128, 32}, "f16"}, {"adapter.linear2.bias", {32}, "f32"},
        {"llm.tok_emb.weight", {32, 151647}, "f16"},     {"llm.lm_head.weight", {32, 151647}, "f16"}, {"llm.blk.1.attn_k.weight", {32, 16}, "f16"},
        {"llm.blk.0.attn_v.bias", {16}, "f32"},          {"llm.blk.1.ffn_down.weight", {64, 32}, "f16"}, {"llm.out_norm.weight", {32}, "f32"},
        {"firered.mel_filters", {80, 257}, "f32"},
    };
    // Without quantization the matrices listed are stored as f16 and the vectors as f32; the mel
    // filters stay f32 although they have two dims. The key weight is {32, 16} because 2 kv heads
    // of 8 give 16 rows.
    expect_tensors(pack, expected);
    // A GGUF reader of its own checks the keys, the token table, the names, dims and types.
    const std::string command = "/usr/bin/python3 " + std::string(VESTRAL_TEST_SOURCE_DIR) + "/check_pack.py " + (dir / "p.VSTR").string() + " " +
                                (checkpoint_folder().path / "chain").string();
    // The status is 0 only when the script ran and exited with 0, so a missing interpreter fails
    // the test too.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// A Q4_K request cannot be met here: ggml's k-quant blocks cover 256 values of a row, and the rows
// listed are 32 to 128 wide. A q8_0 block covers 32 values, so those rows fit it. The positional
// table stays f16 even though its rows of 32 would fit, and the norm vector stays f32.
TEST(FireRedLlmImport, QuantizationKeepsTheAdapterAtQ8AndNarrowLanguageMatricesAtQ8) {
    ASSERT_FALSE(checkpoint_folder().path.empty());
    testing::TempDir dir;
    auto written = convert_local_firered_llm_source_to_runtime_pack(request_for(dir / "q.vstr", pack_import::ImportQuantization::Q4_K), check_firered_llm_written_tokenizer);
    ASSERT_TRUE(written) << written.error().message;
    const std::tuple<const char*, Dims, const char*> expected[] = {
        {"adapter.linear1.weight", {128, 32}, "q8_0"}, {"enc.blk.0.ffn1.up.weight", {32, 64}, "q8_0"}, {"llm.blk.0.ffn_down.weight", {64, 32}, "q8_0"},
        {"llm.tok_emb.weight", {32, 151647}, "q8_0"},  {"llm.blk.0.attn_norm.weight", {32}, "f32"},    {"enc.pos_enc.pe", {32, 1599}, "f16"},
    };
    expect_tensors(OpenedPack(dir / "q.vstr"), expected);
}

TEST(FireRedLlmImport, RefusesFaultyInputsAndLeavesNoPack) {
    ASSERT_FALSE(checkpoint_folder().path.empty());
    testing::TempDir dir;
    const fs::path folder = checkpoint_folder().path / "chain";
    // A tokenizer folder that the test can spoil file by file, leaving the shared checkpoint
    // untouched for the other tests.
    const fs::path tokenizer = dir / "tokenizer";
    fs::create_directory(tokenizer);
    for (const char* file : {"config.json", "vocab.json"}) fs::copy_file(folder / "Qwen2-Instruct" / file, tokenizer / file);
    // The name of token 151645 lacks its closing ">", so the id is present but its text is wrong.
    std::ofstream(tokenizer / "tokenizer_config.json")
        << R"({"added_tokens_decoder": {"151643": {"content": "<|endoftext|>"}, "151644": {"content": "<|im_start|>"}, "151645": {"content": "<|im_end|"}}})";
    // A version line and no rule. The wrong token name is reported first, so this fault shows only
    // once the name has been mended below.
    std::ofstream(tokenizer / "merges.txt") << "#version: 0.2\n";
    struct Case {
        std::function<void(FireRedLlmImportRequest&)> change;
        std::string message;
    };
    const fs::path output = dir / "out.vstr";
    // Each change is made to an otherwise good request. The third points the merged weights at the
    // encoder's own checkpoint, a readable file without any language-model layer.
    const Case cases[] = {
        {[](auto& r) { r.model_id = " \t"; }, "firered-llm local-source converter requires non-empty model_id"},
        {[&](auto& r) { r.output = dir / "out.vstr.tmp"; },
         "local-source converter output '" + (dir / "out.vstr.tmp").string() + "' must end with .vstr (Vestral native runtime pack)"},
        {[&](auto& r) { r.merged_qwen2_weights = folder / "model.safetensors"; },
         "firered-llm merged-Qwen2 source has no 'model.layers.N.*' tensors"},
        {[&](auto& r) { r.qwen2_folder = tokenizer; }, "firered-llm tokenizer id 151645 is '<|im_end|', expected '<|im_end|>'"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that one case's change does not carry over into the next.
        FireRedLlmImportRequest r = request_for(output);
        c.change(r);
        auto written = convert_local_firered_llm_source_to_runtime_pack(r, check_firered_llm_written_tokenizer);
        ASSERT_FALSE(written) << c.message;
        EXPECT_EQ(written.error().message, c.message);
        // Checked after each refusal, so a pack left behind is reported with the case that left
        // it.
        EXPECT_FALSE(fs::exists(output));
    }
    // Opening the file for writing empties it first, so the mended names replace the faulty ones
    // and the empty merge list is the fault that remains.
    std::ofstream(tokenizer / "tokenizer_config.json")
        << R"({"added_tokens_decoder": {"151643": {"content": "<|endoftext|>"}, "151644": {"content": "<|im_start|>"}, "151645": {"content": "<|im_end|>"}}})";
    FireRedLlmImportRequest r = request_for(output);
    r.qwen2_folder = tokenizer;
    EXPECT_EQ(convert_local_firered_llm_source_to_runtime_pack(r, check_firered_llm_written_tokenizer).error().message, "firered-llm merges.txt holds no merge rule");
    // A vocabulary without the line-feed symbol writes a pack whose tokenizer cannot encode the prompt.
    std::ofstream(tokenizer / "merges.txt") << "#version: 0.2\nĠ Ġ\n";
    std::string vocab;
    // With NUL as the delimiter getline reads the whole file into one string, since JSON text
    // holds no NUL byte.
    ASSERT_TRUE(std::getline(std::ifstream(folder / "Qwen2-Instruct/vocab.json"), vocab, '\0'));
    const std::string line_feed = "\"Ċ\":";
    // Has to hold before the replacement below: replace() throws when it is given npos as its
    // position.
    ASSERT_NE(vocab.find(line_feed), std::string::npos);
    // Renames the key and keeps its id, so the vocabulary has as many entries as before and lacks
    // only the symbol that byte-level BPE uses for the line feed. The temporary stream is closed
    // at the end of the statement, so the import reads the complete file.
    std::ofstream(tokenizer / "vocab.json") << vocab.replace(vocab.find(line_feed), line_feed.size(), "\"Ċ-\":");
    // The merge list now has a rule, so the import gets as far as writing the pack, and the
    // refusal comes from the check passed in as an argument, which tokenizes the decode prompt
    // with the written tokenizer.
    auto refused = convert_local_firered_llm_source_to_runtime_pack(r, check_firered_llm_written_tokenizer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "firered-llm written pack tokenizer failed: firered-llm decode prompt tokenization failed: FireRedASR2-LLM tokenizer cannot encode BPE piece "
              "'Ċ' from prompt text");
    // This refusal comes after the pack was written, so the import has to take its own output away
    // again, not merely stop before making one.
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace vestral::models::firered_llm
