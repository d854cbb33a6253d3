// The checkpoint configuration records and the sharded import: tensor order, names, dims and
// element types, the token table, the granite_speech.* decimal texts, and the refusals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/half_float.h"
#include "models/granite_speech/import/checkpoint_config.h"
#include "models/granite_speech/import/checkpoint_import.h"
#include "models/granite_speech/import/pack_contract.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_write.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "test_support.h"

namespace vestral::models::granite_speech {
namespace {

namespace fs = std::filesystem;
using ggml_runtime::GgufPackTensorType;

// One tensor as the checkpoint stores it: axes in checkpoint order and values row by row. An empty
// shape stands for a scalar and still carries one value.
struct SourceTensor {
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
};
using Shard = std::map<std::string, SourceTensor>;

// Binary mode keeps the bytes as given, which matters because the shards go through here too. The
// temporary stream closes at the end of the statement, so the file is complete when the function
// returns.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Writes the safetensors layout: eight bytes of header length, the JSON header, then the raw
// values. Entries and data are produced in one pass over the sorted map, so their order agrees.
void write_shard(const fs::path& path, const Shard& tensors) {
    std::string header = "{", body;
    for (const auto& [name, t] : tensors) {
        if (header.size() > 1) header += ",";
        // Offsets count from the start of the data, not of the file. The body size before the
        // append is where this tensor begins: a first tensor of 6 floats gets [0,24] and the next
        // one starts at 24. Appending before this line would shift the offsets by one tensor.
        header += fmt::format(R"("{}":{{"dtype":"F32","shape":[{}],"data_offsets":[{},{}]}})", name, fmt::join(t.shape, ","), body.size(),
                              body.size() + 4 * t.values.size());
        body.append(reinterpret_cast<const char*>(t.values.data()), 4 * t.values.size());
    }
    header += "}";
    // Pads with spaces so that the data starts on a multiple of eight. A header of 61 bytes gets 3
    // spaces; the outer remainder turns the 8 of an already aligned header into 0. Trailing spaces
    // are legal in the JSON.
    header.append((8 - header.size() % 8) % 8, ' ');
    // Taken after the padding, because the reader finds the data by skipping exactly this many
    // bytes.
    const std::uint64_t length = header.size();
    std::string file(reinterpret_cast<const char*>(&length), 8);
    write_text(path, file + header + body);
}

// The configuration of the tiny model. The tail is spliced into the end of text_config, so a test
// can change rope_theta or leave it out by passing an empty string. Other tests replace literal
// pieces of this text, so its spelling and spacing must stay in step with them.
std::string config_json(std::string_view text_tail = R"(,"rope_theta":10000)") {
    return fmt::format(R"({{"model_type":"granite_speech","audio_token_index":100352,"downsample_rate":2,"window_size":4,
 "encoder_config":{{"input_dim":160,"hidden_dim":16,"num_layers":2,"num_heads":2,"dim_head":8,"feedforward_mult":4,
   "conv_kernel_size":3,"conv_expansion_factor":2,"context_size":4,"max_pos_emb":8,"output_dim":6,"model_type":"granite_speech_encoder"}},
 "projector_config":{{"hidden_size":16,"encoder_hidden_size":16,"num_hidden_layers":1,"num_attention_heads":2,"intermediate_size":32,
   "cross_attention_frequency":1}},
 "text_config":{{"hidden_size":8,"num_hidden_layers":1,"num_attention_heads":2,"num_key_value_heads":1,"intermediate_size":16,
   "vocab_size":100353,"rms_norm_eps":1e-5,"attention_multiplier":0.25,"embedding_multiplier":12,"residual_multiplier":0.22,"logits_scaling":4{}}}}})",
                       text_tail);
}

// The two spellings of the Q-Former layer prefix: the contract uses the short one, the checkpoint
// the long one.
constexpr std::string_view kQformerPack = "projector.qf.", kQformerSource = "projector.qformer.encoder.layer.";

// The tiny geometry of config_json, every tensor the contract names in its checkpoint form
// (matrices [out, in], the layer-0 pointwise convolutions with their unit kernel axis), zeros but
// for a few values, plus a scalar no one binds; alternating between the two shards.
std::array<Shard, 2> checkpoint_shards() {
    GraniteSpeechContractGeometry g;
    // Repeats the encoder_config numbers in the same order, from input_dim 160 to output_dim 6.
    // The import derives its geometry from the JSON while the shards are shaped from this one, so
    // a change on one side must be made on the other.
    g.encoder = {160, 16, 2, 2, 8, 4, 3, 2, 4, 8, 6};
    g.projector = {16, 8, 4, 2, 1, 2, 32};
    // The fifth number, 4, is the head width. The JSON does not carry it; it follows from hidden
    // size 8 over 2 heads.
    g.decoder = {8, 1, 2, 1, 4, 16, 100353};
    auto obligations = granite_speech_tensor_obligations(g);
    EXPECT_TRUE(obligations);
    std::array<Shard, 2> shards;
    std::size_t n = 0;
    for (const auto& o : *obligations) {
        std::vector<std::uint64_t> shape;
        // The shape is read back from the rule the contract would apply, so a tensor added to the
        // contract with one of these two rules appears in the shards without further work.
        if (const auto* exact = std::get_if<registry::ExactDims>(&o.rule)) shape = exact->dims;
        if (const auto* span = std::get_if<registry::VectorLen>(&o.rule)) shape = {span->n};
        // The rules give pack order, so a matrix is turned round for the checkpoint: up_conv goes
        // from [16, 64] to [64, 16], and in layer 0 the next line makes it [64, 16, 1]. Layer 1
        // keeps two axes, which puts both forms of the convolution through one import.
        if (shape.size() == 2) std::swap(shape[0], shape[1]);
        if (o.tensor == "encoder.layers.0.conv.up_conv.weight" || o.tensor == "encoder.layers.0.conv.down_conv.weight") shape.push_back(1);
        std::uint64_t count = 1;
        for (auto s : shape) count *= s;
        // Undoes the renaming of the import: projector.qf.0.x becomes
        // projector.qformer.encoder.layer.0.x. Names without that prefix are the same on both
        // sides.
        std::string name = o.tensor.starts_with(kQformerPack) ? std::string(kQformerSource) + o.tensor.substr(kQformerPack.size()) : o.tensor;
        shards[n++ % 2][name] = {shape, std::vector<float>(count, 0.0f)};
    }
    // Which shard holds this tensor depends on its position in the contract's list, so it is
    // looked up and not assumed.
    auto& dense = shards[0].contains("projector.qformer.encoder.layer.0.output_query.dense.weight") ? shards[0] : shards[1];
    auto& values = dense["projector.qformer.encoder.layer.0.output_query.dense.weight"].values;
    // Both values lie within the first six floats, the stretch the import test reads back. 3.0
    // marks a position, and 70000 exceeds 65504, the largest finite half.
    values[2] = 3.0f, values[5] = 70000.0f;
    // A scalar outside the contract, with an empty shape. The import must carry it over and not
    // drop or refuse it.
    shards[1]["encoder.scale"] = {{}, {0.25f}};
    return shards;
}

// A two-shard folder; `change` edits it before the import.
fs::path write_folder(const fs::path& folder, const std::function<void(const fs::path&)>& change = {}) {
    // Built once and reused, since the embedding and output tables hold 100353 * 8 floats each and
    // the refusal test writes many folders.
    static const std::array<Shard, 2> shards = checkpoint_shards();
    fs::create_directories(folder);
    std::string map;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string file = fmt::format("model-0000{}-of-00002.safetensors", i + 1);
        write_shard(folder / file, shards[i]);
        // Fills the weight_map with the shard that really holds each tensor; a case that needs a
        // wrong entry replaces the whole index file.
        for (const auto& [name, t] : shards[i]) map += fmt::format(R"({}"{}":"{}")", map.empty() ? "" : ",", name, file);
    }
    write_text(folder / "model.safetensors.index.json", R"({"metadata":{"total_size":1},"weight_map":{)" + map + "}}");
    write_text(folder / "config.json", config_json());
    // Ids 0 to 100350 become t0 to t100350 and 100351 is "x". The audio token's id 100352 is left
    // out on purpose and comes from added_tokens.json, so the table is complete only when both
    // files are merged.
    std::string vocab = R"({"far":200000,"x":100351)";
    for (int id = 0; id < 100351; ++id) vocab += fmt::format(R"(,"t{}":{})", id, id);
    write_text(folder / "vocab.json", vocab + "}");
    write_text(folder / "added_tokens.json", R"({"<|audio|>":100352,"e":100351})");
    write_text(folder / "merges.txt", "#version: 0.2\na b\n");
    // Runs last, so an edit can overwrite or delete any file written above. An empty function
    // means an unchanged folder.
    if (change) change(folder);
    return folder;
}

// The package id given here comes back in the pack as vestral.model.id, which the first import
// test checks.
pack_import::LocalSourceConverterRequest request(const fs::path& folder, const fs::path& output) {
    pack_import::LocalSourceConverterRequest r;
    r.package_id = "tiny-granite";
    r.source_root = folder;
    r.output_path = output;
    return r;
}

// Gives the import's message, or the word "imported" on success, so a case can compare one string
// for both outcomes. The temporary folder lives until the return, and the text is held by value
// after that.
std::string refusal(const std::function<void(const fs::path&)>& change, std::string_view output = "out.vstr") {
    testing::TempDir dir;
    auto done = convert_local_granite_speech_source_to_runtime_pack(request(write_folder(dir / "src", change), dir / std::string(output)));
    return done ? std::string("imported") : done.error().message;
}

TEST(GraniteSpeechImport, WritesTensorsKeysAndTokenTable) {
    testing::TempDir dir;
    // The upper-case suffix is deliberate: the check of the output name must accept .VSTR as well
    // as .vstr.
    const fs::path out = dir / "tiny.VSTR";
    auto done = convert_local_granite_speech_source_to_runtime_pack(request(write_folder(dir / "src"), out));
    ASSERT_TRUE(done) << done.error().message;
    auto source = ggml_runtime::open_runtime_source(out);
    ASSERT_TRUE(source);
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    auto index = ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(metadata && index);
    // Throws if the key is missing or its value is not a string, so a number stored in binary form
    // fails the test even when it is equal.
    auto text = [&](const char* key) { return std::get<std::string>(metadata->values.at(key).v); };
    // The configuration's numbers are kept as plain decimal text: 1e-5 must appear as 0.00001,
    // without an exponent. head_dim is not in the configuration and is derived as 8 / 2 = 4.
    const std::pair<const char*, const char*> keys[] = {
        {"granite_speech.audio_token_index", "100352"},        {"granite_speech.encoder.input_dim", "160"},
        {"granite_speech.encoder.output_dim", "6"},       {"granite_speech.projector.cross_attention_frequency", "1"},
        {"granite_speech.decoder.head_dim", "4"},         {"granite_speech.decoder.vocab_size", "100353"},
        {"granite_speech.decoder.rms_norm_eps", "0.00001"}, {"granite_speech.decoder.rope_theta", "10000"},
        {"granite_speech.decoder.residual_multiplier", "0.22"}, {"granite_speech.decoder.embedding_multiplier", "12"},
        {"vestral.model.id", "tiny-granite"},             {"tokenizer.ggml.model", "gpt2"},
    };
    for (auto [key, value] : keys) EXPECT_EQ(text(key), value) << key;
    std::size_t granite_keys = 0;
    for (const auto& [key, value] : metadata->values) granite_keys += key.starts_with("granite_speech.") && std::holds_alternative<std::string>(value.v);
    // The total catches a key that is added or lost without a line in the table above. Only string
    // values are counted, so a key that changes its type shows up here too.
    EXPECT_EQ(granite_keys, 33u);
    // "far" lies past vocab_size; the added "e" replaces "x".
    const auto& tokens = std::get<std::vector<std::string>>(metadata->values.at("tokenizer.ggml.tokens").v);
    ASSERT_EQ(tokens.size(), 100353u);
    EXPECT_EQ(tokens[7], "t7");
    EXPECT_EQ(tokens[100351], "e");
    EXPECT_EQ(tokens[100352], "<|audio|>");
    // The version line of merges.txt is not a merge and must not reach the pack.
    EXPECT_EQ(std::get<std::vector<std::string>>(metadata->values.at("tokenizer.ggml.merges").v), std::vector<std::string>{"a b"});

    struct Expected {
        const char* name;
        std::vector<std::uint64_t> dims;
        GgufPackTensorType type;
    };
    // Dimensions are in pack order. Both up_conv entries end as [16, 64], with the unit kernel
    // axis of layer 0 gone, while depth_conv keeps its three axes. Matrices and kernels are stored
    // as F16, the norm vector and the scalar as F32, and the scalar gets one axis of length 1. The
    // qformer.layernorm name stays long because it lies outside the renamed layer prefix.
    const Expected tensors[] = {
        {"encoder.layers.0.conv.depth_conv.conv.weight", {32, 1, 3}, GgufPackTensorType::F16},
        {"encoder.layers.0.conv.up_conv.weight", {16, 64}, GgufPackTensorType::F16},
        {"encoder.layers.1.conv.up_conv.weight", {16, 64}, GgufPackTensorType::F16},
        {"encoder.layers.0.conv.down_conv.weight", {32, 16}, GgufPackTensorType::F16},
        {"projector.qf.0.output_query.dense.weight", {32, 16}, GgufPackTensorType::F16},
        {"projector.qformer.layernorm.weight", {16}, GgufPackTensorType::F32},
        {"projector.query", {1, 2, 16}, GgufPackTensorType::F16},
        {"encoder.scale", {1}, GgufPackTensorType::F32},
    };
    // The tensors must come out in name order although the source spreads them alternately over
    // two shards.
    EXPECT_TRUE(std::ranges::is_sorted(index->tensors(), {}, &ggml_runtime::GgufTensorMetadata::name));
    for (const Expected& e : tensors) {
        const auto* t = ggml_runtime::find_gguf_tensor_entry(*index, e.name);
        ASSERT_NE(t, nullptr) << e.name;
        EXPECT_EQ(t->dims, e.dims) << e.name;
        EXPECT_EQ(t->ggml_type, static_cast<std::uint32_t>(e.type)) << e.name;
    }
    // The tensor exists under its short name alone; a second copy under the checkpoint's name
    // would be a mistake.
    EXPECT_EQ(ggml_runtime::find_gguf_tensor_entry(*index, "projector.qformer.encoder.layer.0.output_query.dense.weight"), nullptr);
    // The data keeps the checkpoint's row-major order; 70000 rounds past binary16's range.
    const auto* dense = ggml_runtime::find_gguf_tensor_entry(*index, "projector.qf.0.output_query.dense.weight");
    // Six halves of two bytes each, enough to reach indexes 2 and 5, where the shard carries its
    // marked values.
    const auto bytes = source->bytes().subspan(dense->offset_bytes, 12);
    std::uint16_t halves[6];
    std::memcpy(halves, bytes.data(), 12);
    // The 3.0 is still at index 2, so reversing the dimensions did not move the data: the axes are
    // described in the other order and the bytes are not transposed.
    EXPECT_EQ(ggml_runtime::half_to_float(halves[2]), 3.0f);
    // Values beyond the half range turn into infinity; the import neither clamps them nor refuses
    // the tensor.
    EXPECT_TRUE(std::isinf(ggml_runtime::half_to_float(halves[5])));
    EXPECT_TRUE(is_granite_speech_checkpoint_folder(dir / "src"));
}

// Calls the naming and dimension helpers directly, without writing a folder, and covers names the
// tiny model does not have, such as layer 3.
TEST(GraniteSpeechImport, PointwiseConvolutionsGiveTheMatrixLayoutInBothForms) {
    EXPECT_EQ(granite_speech_pack_dims("encoder.layers.0.conv.up_conv.weight", {64, 16, 1}), (std::vector<std::uint64_t>{16, 64}));
    EXPECT_EQ(granite_speech_pack_dims("encoder.layers.0.conv.up_conv.weight", {64, 16}), (std::vector<std::uint64_t>{16, 64}));
    EXPECT_EQ(granite_speech_pack_dims("encoder.layers.3.conv.down_conv.weight", {16, 32, 1}), (std::vector<std::uint64_t>{32, 16}));
    // The unit axis is dropped by tensor name and not by shape: a depthwise kernel of width 1 also
    // ends in 1 and must keep its three axes.
    EXPECT_EQ(granite_speech_pack_dims("encoder.layers.0.conv.depth_conv.conv.weight", {32, 1, 1}), (std::vector<std::uint64_t>{32, 1, 1}));
    EXPECT_EQ(granite_speech_pack_tensor_name("projector.qformer.encoder.layer.3.attention.attention.query.weight"),
              "projector.qf.3.attention.attention.query.weight");
    // The prefix must match exactly. "layers" differs from "layer" by one letter, so the name is
    // passed through unchanged.
    EXPECT_EQ(granite_speech_pack_tensor_name("projector.qformer.encoder.layers.3.x"), "projector.qformer.encoder.layers.3.x");
}

TEST(GraniteSpeechImport, RefusesBadFoldersWithTheirTexts) {
    // The returned lambda captures by value, because it runs later inside write_folder, when the
    // arguments of this one are gone.
    auto replace = [](const char* file, std::string text) { return [=](const fs::path& f) { write_text(f / file, text); }; };
    // Replaces the first match of a literal piece of the configuration. If the piece is no longer
    // there, find gives npos and replace throws, so a stale case fails loudly instead of testing
    // an unchanged folder.
    auto config_with = [](std::string from, std::string to) {
        return [=](const fs::path& f) {
            std::string text = config_json();
            text.replace(text.find(from), from.size(), to);
            write_text(f / "config.json", text);
        };
    };
    auto remove = [](const char* file) { return [=](const fs::path& f) { fs::remove(f / file); }; };
    const std::string one = "model-00001-of-00002.safetensors";
    // The output field usually names the file to write; the value "imported" marks a case that
    // must succeed and has no text to compare.
    struct Case {
        std::function<void(const fs::path&)> change;
        std::string output;
        std::string text;
    };
    // One fault per folder, with the words that name it. The shard '../x' would lead out of the
    // source folder. encoder.scale sits in the second shard, so an index that points to the first
    // finds no header. Without rope_theta the value reads as 0 and is refused, while 1e7 is
    // accepted. A vocab_size of 1000001 is one above the limit. A vocabulary with ids 0, 1 and 3
    // is refused at the first gap, 2. A merges.txt of a version line and blanks counts as empty.
    const Case cases[] = {
        {{}, "out.gguf", "must end with .vstr (Vestral native runtime pack)"},
        {{}, "vstr", "must end with .vstr"},
        {remove("model.safetensors.index.json"), "out.vstr", "model.safetensors.index.json"},
        {replace("model.safetensors.index.json", R"({"weight_map":{"projector.query":"../x"}})"), "out.vstr",
         "granite-speech shard '../x' must be a file in the source folder"},
        {replace("model.safetensors.index.json", R"({"weight_map":{"encoder.scale":")" + one + "\"}}"), "out.vstr",
         "granite-speech shard is missing tensor header for 'encoder.scale'"},
        {replace("config.json", config_json(R"(,"rope_theta":1e7)")), "imported", ""},
        {replace("config.json", config_json("")), "out.vstr", "granite_speech.decoder.rope_theta must be > 0"},
        {config_with(R"("audio_token_index":100352)", R"("audio_token_index":100351)"), "out.vstr", "audio_token_index 100351 must be 100352"},
        {replace("added_tokens.json", R"({"<|audio|> ":100352,"e":100351})"), "out.vstr", "packed token at audio_token_index 100352 is '<|audio|> ', expected '<|audio|>'"},
        {config_with(R"("conv_kernel_size":3)", R"("conv_kernel_size":32)"), "out.vstr", "conv kernel 32 must be odd (symmetric padding)"},
        {config_with(R"("max_pos_emb":8)", R"("max_pos_emb":3)"), "out.vstr", "max_pos_emb 3 must be >= context_size 4"},
        // Refused by the pack's reader before anything is written, in its words.
        {config_with(R"("window_size":4)", R"("window_size":5)"), "out.vstr",
         "granite-speech config gives pack metadata the runtime refuses: granite-speech metadata 'granite_speech.window_size' is invalid: "
         "window_size 5 must be a multiple of downsample_rate 2"},
        {config_with(R"("audio_token_index":100352)", R"("audio_token_index":4294967296)"), "out.vstr", "config.json"},
        {config_with(R"("hidden_dim":16)", R"("hidden_dim":4294967296)"), "out.vstr",
         "granite-speech config.json value for granite_speech.encoder.hidden_dim is invalid: value does not fit target u32"},
        {config_with(R"("vocab_size":100353)", R"("vocab_size":4294967296)"), "out.vstr", "vocab_size 4294967296 exceeds the token table limit"},
        {config_with(R"("vocab_size":100353)", R"("vocab_size":1000001)"), "out.vstr",
         "granite-speech config.json vocab_size 1000001 exceeds the token table limit 1000000"},
        {replace("vocab.json", R"({"t0":0,"t1":1,"t3":3})"), "out.vstr", "granite-speech tokenizer is missing token for id 2"},
        {replace("added_tokens.json", R"({"<|audio|>":5,)"), "out.vstr", "added_tokens.json"},
        {remove("added_tokens.json"), "out.vstr", "granite-speech tokenizer is missing token for id 100352"},
        {replace("merges.txt", "#version: 0.2\n\n  \n"), "out.vstr", "granite-speech source must carry a non-empty merges.txt; the pack tokenizer"},
        {remove("merges.txt"), "out.vstr", "non-empty merges.txt"},
    };
    for (const Case& c : cases) {
        if (c.output == "imported") {
            EXPECT_EQ(refusal(c.change), "imported");
            continue;
        }
        const std::string text = refusal(c.change, c.output);
        // A substring is enough, since messages may carry paths of the temporary folder; on a
        // mismatch both texts are printed.
        EXPECT_NE(text.find(c.text), std::string::npos) << c.text << " | " << text;
    }
}

// The seeded pack's metadata and tensor index, with one change each, against the contract.
TEST(GraniteSpeechContract, ChecksKeysTensorsAndTokenTableInOrder) {
    testing::TempDir dir;
    const fs::path out = dir / "tiny.vstr";
    ASSERT_TRUE(convert_local_granite_speech_source_to_runtime_pack(request(write_folder(dir / "src"), out)));
    auto source = ggml_runtime::open_runtime_source(out);
    ASSERT_TRUE(source);
    // Parsed once and kept const. The cases change a copy of the metadata and share the index, so
    // a tensor refusal arises from a key that no longer fits the stored shapes.
    const auto metadata = *ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    const auto index = *ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits);
    using V = ggml_runtime::GgufMetadataValue;
    // The two prefixes tell the stages apart: a case built on meta must stop in the key checks,
    // one built on tensor must pass them and stop at the shapes.
    const std::string meta = "granite-speech runtime metadata contract validation failed: granite-speech metadata ";
    const std::string tensor = "runtime tensor contract validation failed: granite-speech ";
    struct Case {
        std::string key;
        std::optional<V> value;  // none removes the key
        std::string text;        // empty: passes
    };
    // 100257 tokens cover ids 0 to 100256, so the stop token 100257 is the first id that is
    // missing.
    std::vector<std::string> short_table(100257, "t");
    // Long enough and with the right word at the audio id, but with the same string everywhere
    // else: the contract accepts it, so it does not ask for distinct tokens.
    std::vector<std::string> padded(100353, "t");
    padded[100352] = "<|audio|>";
    // Text is trimmed before it is read: " granite-speech " and "+2 " pass, while blanks count as
    // empty. Integer keys are also read from a binary u32, but a binary float epsilon is reported
    // as missing. A max_pos_emb of 4 expects 2*4+1 = 9 rows against the 17 stored for 8. Three
    // encoder layers fail at the first tensor of layer 2, and 100000 layers stop at the ceiling of
    // 512. A vocab_size of 100257 is one too small for stop token 100257, and an audio index equal
    // to vocab_size is out of range.
    const Case cases[] = {
        {"general.architecture", V{std::string("Granite-Speech")}, "granite-speech pack declares architecture 'Granite-Speech', expected 'granite-speech'"},
        {"general.architecture", V{std::string("  ")}, "'general.architecture' is invalid: value must be non-empty"},
        {"general.architecture", V{std::string(" granite-speech ")}, ""},
        {"granite_speech.encoder.conv_kernel_size", V{std::string("0")}, meta + "'granite_speech.encoder.conv_kernel_size' is invalid: value must be greater than 0"},
        {"granite_speech.encoder.conv_kernel_size", V{std::uint32_t{4}}, meta + "'granite_speech.encoder.conv_kernel_size' is invalid: conv kernel 4 must be odd (symmetric padding)"},
        {"granite_speech.encoder.max_pos_emb", V{std::string("4")}, tensor + "tensor 'encoder.layers.0.attn.rel_pos_emb.weight' has shape [8, 17]: expected the Shaw relative-position table with 2*max_pos_emb+1 rows of dim_head"},
        {"granite_speech.encoder.output_dim", std::nullopt, "missing required granite-speech metadata key 'granite_speech.encoder.output_dim'"},
        {"granite_speech.encoder.num_layers", V{std::string("+2 ")}, ""},
        {"granite_speech.encoder.num_layers", V{std::string("-2")}, "cannot parse '-2' as u64: invalid digit found in string"},
        {"granite_speech.encoder.num_layers", V{std::string("3")}, tensor + "pack is missing required tensor 'encoder.layers.2.ff1.pre_norm.weight'"},
        {"granite_speech.encoder.num_layers", V{std::uint32_t{100'000}}, meta + "'granite_speech.encoder.num_layers' is invalid: value 100000 exceeds the architecture ceiling 512"},
        {"granite_speech.projector.num_hidden_layers", V{std::string("513")},
         meta + "'granite_speech.projector.num_hidden_layers' is invalid: value 513 exceeds the architecture ceiling 512"},
        {"granite_speech.decoder.num_hidden_layers", V{std::uint32_t{100'000}},
         meta + "'granite_speech.decoder.num_hidden_layers' is invalid: value 100000 exceeds the architecture ceiling 512"},
        {"granite_speech.window_size", V{std::string("5")}, "'granite_speech.window_size' is invalid: window_size 5 must be a multiple of downsample_rate 2"},
        {"granite_speech.projector.encoder_hidden_size", V{std::string("32")},
         "granite_speech.projector.encoder_hidden_size=32 must equal granite_speech.encoder.hidden_dim=16"},
        {"granite_speech.decoder.vocab_size", V{std::string("100257")}, "vocab_size 100257 cannot represent the decode stop token id 100257"},
        {"granite_speech.decoder.rms_norm_eps", V{1e-5f}, "missing required granite-speech metadata key 'granite_speech.decoder.rms_norm_eps'"},
        {"granite_speech.decoder.rope_theta", V{std::string("inf")}, "value 'inf' must be a finite f32"},
        {"granite_speech.audio_token_index", V{std::string("4294967296")}, "'granite_speech.audio_token_index' is invalid: value does not fit target u32"},
        {"granite_speech.audio_token_index", V{std::string("100353")}, "audio_token_index 100353 out of range for vocab_size 100353"},
        {"tokenizer.ggml.tokens", V{short_table}, "packed tokenizer carries 100257 tokens, too few to represent the decode stop token id 100257"},
        {"tokenizer.ggml.tokens", V{padded}, ""},
    };
    for (const Case& c : cases) {
        // A fresh copy per case, so one change cannot leak into the next.
        ggml_runtime::GgufMetadata m = metadata;
        if (c.value) m.values.insert_or_assign(c.key, *c.value); else m.values.erase(c.key);
        const auto failure = check_granite_speech_pack_contract(m, index);
        if (c.text.empty()) {
            EXPECT_EQ(failure, std::nullopt) << c.key;
        } else {
            ASSERT_TRUE(failure) << c.key << " " << c.text;
            EXPECT_NE(failure->find(c.text), std::string::npos) << c.text << " | " << *failure;
        }
    }
    // Classes are chosen by name alone, without looking at a pack. A bare ".weight" gets a class
    // as well, the same one as the decoder embedding, instead of an error.
    EXPECT_EQ(classify_granite_speech_tensor_name("encoder.layers.0.attn.to_q.weight"), 0);
    EXPECT_EQ(classify_granite_speech_tensor_name("projector.linear.bias"), 5);
    EXPECT_EQ(classify_granite_speech_tensor_name("language_model.model.embed_tokens.weight"), 1);
    EXPECT_EQ(classify_granite_speech_tensor_name(".weight"), 1);
}

TEST(GraniteSpeechContract, ShapeRulesAndOverflow) {
    GraniteSpeechContractGeometry g;
    g.encoder = {160, 16, 1, 2, 8, 4, 3, 2, 4, 8, 6};
    // Window 15 over downsample 5 gives 3 queries, which is the count the projector.query rule
    // below must ask for.
    g.projector = {16, 8, 15, 5, 1, 2, 32};
    g.decoder = {8, 1, 2, 1, 4, 16, 100353};
    auto list = granite_speech_tensor_obligations(g);
    ASSERT_TRUE(list);
    // The sum is 81 and holds for one layer in each of the three stacks. A tensor added to the
    // contract changes one of these terms.
    EXPECT_EQ(list->size(), 2u + 32 + 4 + 3 + 26 + 2 + 3 + 9);
    auto rule = [&](std::string_view name) {
        // Dereferences the search result directly, so the names asked for must exist in the list.
        return std::ranges::find(*list, name, &registry::TensorShapeContract::tensor)->rule;
    };
    using D = std::vector<std::uint64_t>;
    // A missing unit axis is tolerated, since [3, 16] passes for the stored [1, 3, 16]. The order
    // of the other axes is not: [1, 16, 3] has the same element count and fails.
    EXPECT_TRUE(registry::tensor_shape_rule_passes(rule("projector.query"), D{3, 16}));
    EXPECT_FALSE(registry::tensor_shape_rule_passes(rule("projector.query"), D{1, 16, 3}));
    // The unit axis may also sit last, as in [32, 3, 1], but swapping kernel and channels is
    // refused.
    EXPECT_TRUE(registry::tensor_shape_rule_passes(rule("encoder.layers.0.conv.depth_conv.conv.weight"), D{32, 3, 1}));
    EXPECT_FALSE(registry::tensor_shape_rule_passes(rule("encoder.layers.0.conv.depth_conv.conv.weight"), D{3, 32}));
    // A vector rule is stricter: [16, 1] has 16 elements and is still refused, because a vector
    // must have a single axis.
    EXPECT_FALSE(registry::tensor_shape_rule_passes(rule("encoder.layers.0.post_norm.weight"), D{16, 1}));
    // The list ends with the decoder's last layer, so the order in which missing tensors are
    // reported is encoder first and decoder last.
    EXPECT_EQ(list->back().tensor, "language_model.model.layers.0.mlp.down_proj.weight");
    // 16 * 2^61 is 2^65, which wraps to 0 in 64 bits. The product must be refused with both
    // factors in the text and not become a width of zero.
    g.encoder.feedforward_mult = std::uint64_t{1} << 61;
    auto overflow = granite_speech_tensor_obligations(g);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(fmt_granite_pack_error(overflow.error()),
              "granite-speech metadata 'granite_speech.encoder.feedforward_mult' is invalid: hidden_dim 16 * feedforward_mult 2305843009213693952 "
              "overflows while deriving the encoder FFN width");
}

TEST(GraniteSpeechConfig, ReadingRules) {
    // Trailing line breaks after the closing brace are accepted; the " x" further down shows that
    // other trailing text is not.
    auto parsed = parse_granite_speech_config_json(config_json("") + "\n\n");
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    // A missing rope_theta is no parse error and reads as 0; the import refuses that value later,
    // as the folder test shows.
    EXPECT_EQ(parsed->text_config.rope_theta, 0.0);
    EXPECT_EQ(parsed->encoder_config.max_pos_emb, 8u);
    EXPECT_EQ(parsed->text_config.rms_norm_eps, 1e-5f);
    // Turns the result into one string, so that successful parses are compared in the same way as
    // error texts.
    auto message = [](std::string text) {
        auto r = parse_granite_speech_config_json(text);
        return r ? std::string("parsed") : r.error().to_string();
    };
    std::string no_scaling = config_json("");
    // The 19 is the length of the removed piece, comma included. Unlike rope_theta, logits_scaling
    // has no fallback, so its absence is an error that names the field.
    no_scaling.replace(no_scaling.find(R"(,"logits_scaling":4)"), 19, "");
    EXPECT_NE(message(no_scaling).find("missing field `logits_scaling`"), std::string::npos);
    std::string big_index = config_json();
    // 4294967296 is 2^32, one more than a u32 can hold; it must be refused and not wrap to 0.
    big_index.replace(big_index.find(R"("audio_token_index":100352)"), 26, R"("audio_token_index":4294967296)");
    EXPECT_NE(message(big_index), "parsed");
    std::string fraction = config_json();
    // 5.0 has a whole value but is written as a fraction, and an integer field does not accept
    // that form.
    fraction.replace(fraction.find(R"("downsample_rate":2)"), 19, R"("downsample_rate":5.0)");
    EXPECT_NE(message(fraction), "parsed");
    std::string twice = config_json();
    // A replaced length of 0 makes this an insertion: a second encoder_config appears before
    // projector_config, and the parser must report the duplicate instead of picking one.
    twice.replace(twice.find(R"("projector_config")"), 0, R"("encoder_config":{},)");
    EXPECT_NE(message(twice).find("duplicate field `encoder_config`"), std::string::npos);
    EXPECT_NE(message(config_json() + " x"), "parsed");
    // The sections are given as arrays in place of objects, which must be refused and not read by
    // position.
    EXPECT_NE(message(R"({"audio_token_index":5,"downsample_rate":2,"window_size":4,"encoder_config":[1,2,3],"projector_config":[1,2,3,4,5,6],"text_config":[]})"),
              "parsed");
    // A path that does not exist answers false, so callers can probe a folder without checking it
    // first.
    EXPECT_FALSE(is_granite_speech_checkpoint_folder(fs::path("/nonexistent-granite")));
}

}  // namespace
}  // namespace vestral::models::granite_speech
