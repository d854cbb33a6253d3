// The checkpoint configuration records and the sharded import: tensor order, names, dims and
// element types, the token table, the granite_speech.* decimal texts, and the refusals.
#include <gtest/gtest.h>

#include <fmt/format.h>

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

struct SourceTensor {
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
};
using Shard = std::map<std::string, SourceTensor>;

void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

void write_shard(const fs::path& path, const Shard& tensors) {
    std::string header = "{", body;
    for (const auto& [name, t] : tensors) {
        if (header.size() > 1) header += ",";
        header += fmt::format(R"("{}":{{"dtype":"F32","shape":[{}],"data_offsets":[{},{}]}})", name, fmt::join(t.shape, ","), body.size(),
                              body.size() + 4 * t.values.size());
        body.append(reinterpret_cast<const char*>(t.values.data()), 4 * t.values.size());
    }
    header += "}";
    header.append((8 - header.size() % 8) % 8, ' ');
    const std::uint64_t length = header.size();
    std::string file(reinterpret_cast<const char*>(&length), 8);
    write_text(path, file + header + body);
}

std::string config_json(std::string_view text_tail = R"(,"rope_theta":10000)") {
    return fmt::format(R"({{"model_type":"granite_speech","audio_token_index":5,"downsample_rate":2,"window_size":4,
 "encoder_config":{{"input_dim":160,"hidden_dim":16,"num_layers":2,"num_heads":2,"dim_head":8,"feedforward_mult":4,
   "conv_kernel_size":3,"conv_expansion_factor":2,"context_size":4,"max_pos_emb":8,"output_dim":6,"model_type":"granite_speech_encoder"}},
 "projector_config":{{"hidden_size":16,"encoder_hidden_size":16,"num_hidden_layers":1,"num_attention_heads":2,"intermediate_size":32,
   "cross_attention_frequency":1}},
 "text_config":{{"hidden_size":32,"num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2,"intermediate_size":64,
   "vocab_size":6,"rms_norm_eps":1e-5,"attention_multiplier":0.25,"embedding_multiplier":12,"residual_multiplier":0.22,"logits_scaling":4{}}}}})",
                       text_tail);
}

const Shard kFirst = {
    {"encoder.layers.0.conv.up_conv.weight", {{4, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8}}},
    {"encoder.layers.0.conv.depth_conv.conv.weight", {{4, 1, 3}, std::vector<float>(12, 0.5f)}},
    {"projector.qformer.encoder.layer.0.output_query.dense.weight", {{2, 3}, {1, 2, 3, 4, 5, 70000}}},
};
const Shard kSecond = {
    {"projector.qformer.layernorm.weight", {{3}, {1.5f, -2, 3}}},
    {"projector.query", {{}, {0.25f}}},
    {"encoder.layers.1.conv.down_conv.weight", {{2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}}},
};

// A two-shard folder; `change` edits it before the import.
fs::path write_folder(const fs::path& folder, const std::function<void(const fs::path&)>& change = {}) {
    fs::create_directories(folder);
    write_shard(folder / "model-00001-of-00002.safetensors", kFirst);
    write_shard(folder / "model-00002-of-00002.safetensors", kSecond);
    std::string map;
    for (const auto* shard : {&kFirst, &kSecond}) {
        for (const auto& [name, t] : *shard) {
            map += fmt::format(R"({}"{}":"model-0000{}-of-00002.safetensors")", map.empty() ? "" : ",", name, shard == &kFirst ? 1 : 2);
        }
    }
    write_text(folder / "model.safetensors.index.json", R"({"metadata":{"total_size":1},"weight_map":{)" + map + "}}");
    write_text(folder / "config.json", config_json());
    write_text(folder / "vocab.json", R"({"a":0,"b":1,"c":2,"d":3,"x":4,"far":9})");
    write_text(folder / "added_tokens.json", R"({"<|audio|>":5,"e":4})");
    write_text(folder / "merges.txt", "#version: 0.2\na b\n");
    if (change) change(folder);
    return folder;
}

pack_import::LocalSourceConverterRequest request(const fs::path& folder, const fs::path& output) {
    pack_import::LocalSourceConverterRequest r;
    r.package_id = "tiny-granite";
    r.source_root = folder;
    r.output_path = output;
    return r;
}

std::string refusal(const std::function<void(const fs::path&)>& change, std::string_view output = "out.vstr") {
    testing::TempDir dir;
    auto done = convert_local_granite_speech_source_to_runtime_pack(request(write_folder(dir / "src", change), dir / std::string(output)));
    return done ? std::string("imported") : done.error().message;
}

TEST(GraniteSpeechImport, WritesTensorsKeysAndTokenTable) {
    testing::TempDir dir;
    const fs::path out = dir / "tiny.VSTR";
    auto done = convert_local_granite_speech_source_to_runtime_pack(request(write_folder(dir / "src"), out));
    ASSERT_TRUE(done) << done.error().message;
    auto source = ggml_runtime::open_runtime_source(out);
    ASSERT_TRUE(source);
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    auto index = ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(metadata && index);
    auto text = [&](const char* key) { return std::get<std::string>(metadata->values.at(key).v); };
    const std::pair<const char*, const char*> keys[] = {
        {"granite_speech.audio_token_index", "5"},        {"granite_speech.encoder.input_dim", "160"},
        {"granite_speech.encoder.output_dim", "6"},       {"granite_speech.projector.cross_attention_frequency", "1"},
        {"granite_speech.decoder.head_dim", "8"},         {"granite_speech.decoder.vocab_size", "6"},
        {"granite_speech.decoder.rms_norm_eps", "0.00001"}, {"granite_speech.decoder.rope_theta", "10000"},
        {"granite_speech.decoder.residual_multiplier", "0.22"}, {"granite_speech.decoder.embedding_multiplier", "12"},
        {"vestral.model.id", "tiny-granite"},             {"tokenizer.ggml.model", "gpt2"},
    };
    for (auto [key, value] : keys) EXPECT_EQ(text(key), value) << key;
    std::size_t granite_keys = 0;
    for (const auto& [key, value] : metadata->values) granite_keys += key.starts_with("granite_speech.") && std::holds_alternative<std::string>(value.v);
    EXPECT_EQ(granite_keys, 33u);
    // "far" lies past vocab_size; the added "e" replaces "x".
    EXPECT_EQ(std::get<std::vector<std::string>>(metadata->values.at("tokenizer.ggml.tokens").v),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "<|audio|>"}));
    EXPECT_EQ(std::get<std::vector<std::string>>(metadata->values.at("tokenizer.ggml.merges").v), std::vector<std::string>{"a b"});

    struct Expected {
        const char* name;
        std::vector<std::uint64_t> dims;
        GgufPackTensorType type;
    };
    const Expected tensors[] = {
        {"encoder.layers.0.conv.depth_conv.conv.weight", {4, 1, 3}, GgufPackTensorType::F16},
        {"encoder.layers.0.conv.up_conv.weight", {2, 4}, GgufPackTensorType::F16},
        {"encoder.layers.1.conv.down_conv.weight", {4, 2}, GgufPackTensorType::F16},
        {"projector.qf.0.output_query.dense.weight", {3, 2}, GgufPackTensorType::F16},
        {"projector.qformer.layernorm.weight", {3}, GgufPackTensorType::F32},
        {"projector.query", {1}, GgufPackTensorType::F32},
    };
    ASSERT_EQ(index->tensors().size(), std::size(tensors));
    for (std::size_t i = 0; i < std::size(tensors); ++i) {
        EXPECT_EQ(index->tensors()[i].name, tensors[i].name) << "name order";
        const auto* t = ggml_runtime::find_gguf_tensor_entry(*index, tensors[i].name);
        ASSERT_NE(t, nullptr) << tensors[i].name;
        EXPECT_EQ(t->dims, tensors[i].dims) << tensors[i].name;
        EXPECT_EQ(t->ggml_type, static_cast<std::uint32_t>(tensors[i].type)) << tensors[i].name;
    }
    // The data keeps the checkpoint's row-major order; 70000 rounds past binary16's range.
    const auto* dense = ggml_runtime::find_gguf_tensor_entry(*index, "projector.qf.0.output_query.dense.weight");
    const auto bytes = source->bytes().subspan(dense->offset_bytes, 12);
    std::uint16_t halves[6];
    std::memcpy(halves, bytes.data(), 12);
    EXPECT_EQ(ggml_runtime::half_to_float(halves[2]), 3.0f);
    EXPECT_TRUE(std::isinf(ggml_runtime::half_to_float(halves[5])));
    EXPECT_TRUE(is_granite_speech_checkpoint_folder(dir / "src"));
}

TEST(GraniteSpeechImport, PointwiseConvolutionsGiveTheMatrixLayoutInBothForms) {
    EXPECT_EQ(granite_speech_pack_dims("encoder.layers.0.conv.up_conv.weight", {64, 16, 1}), (std::vector<std::uint64_t>{16, 64}));
    EXPECT_EQ(granite_speech_pack_dims("encoder.layers.0.conv.up_conv.weight", {64, 16}), (std::vector<std::uint64_t>{16, 64}));
    EXPECT_EQ(granite_speech_pack_dims("encoder.layers.3.conv.down_conv.weight", {16, 32, 1}), (std::vector<std::uint64_t>{32, 16}));
    EXPECT_EQ(granite_speech_pack_dims("encoder.layers.0.conv.depth_conv.conv.weight", {32, 1, 1}), (std::vector<std::uint64_t>{32, 1, 1}));
    EXPECT_EQ(granite_speech_pack_tensor_name("projector.qformer.encoder.layer.3.attention.attention.query.weight"),
              "projector.qf.3.attention.attention.query.weight");
    EXPECT_EQ(granite_speech_pack_tensor_name("projector.qformer.encoder.layers.3.x"), "projector.qformer.encoder.layers.3.x");
}

TEST(GraniteSpeechImport, RefusesBadFoldersWithTheirTexts) {
    auto replace = [](const char* file, std::string text) { return [=](const fs::path& f) { write_text(f / file, text); }; };
    auto config_with = [](std::string from, std::string to) {
        return [=](const fs::path& f) {
            std::string text = config_json();
            text.replace(text.find(from), from.size(), to);
            write_text(f / "config.json", text);
        };
    };
    auto remove = [](const char* file) { return [=](const fs::path& f) { fs::remove(f / file); }; };
    const std::string one = "model-00001-of-00002.safetensors";
    struct Case {
        std::function<void(const fs::path&)> change;
        std::string output;
        std::string text;
    };
    const Case cases[] = {
        {{}, "out.gguf", "must end with .vstr (Vestral native runtime pack)"},
        {{}, "vstr", "must end with .vstr"},
        {remove("model.safetensors.index.json"), "out.vstr", "model.safetensors.index.json"},
        {replace("model.safetensors.index.json", R"({"weight_map":{"projector.query":"../x"}})"), "out.vstr",
         "granite-speech shard '../x' must be a file in the source folder"},
        {replace("model.safetensors.index.json", R"({"weight_map":{"projector.query":")" + one + "\"}}"), "out.vstr",
         "granite-speech shard is missing tensor header for 'projector.query'"},
        {replace("config.json", config_json("")), "imported", ""},
        {config_with(R"("audio_token_index":5)", R"("audio_token_index":4294967296)"), "out.vstr", "config.json"},
        {config_with(R"("hidden_dim":16)", R"("hidden_dim":4294967296)"), "out.vstr",
         "granite-speech config.json value for granite_speech.encoder.hidden_dim is invalid: value does not fit target u32"},
        {config_with(R"("vocab_size":6)", R"("vocab_size":4294967296)"), "out.vstr", "vocab_size 4294967296 exceeds the token table limit"},
        {replace("vocab.json", R"({"a":0,"b":1,"c":2})"), "out.vstr", "granite-speech tokenizer is missing token for id 3"},
        {replace("added_tokens.json", R"({"<|audio|>":5,)"), "out.vstr", "added_tokens.json"},
        {remove("added_tokens.json"), "out.vstr", "granite-speech tokenizer is missing token for id 5"},
        {replace("merges.txt", "#version: 0.2\n\n  \n"), "out.vstr", "granite-speech source must carry a non-empty merges.txt; the pack tokenizer"},
        {remove("merges.txt"), "out.vstr", "non-empty merges.txt"},
    };
    for (const Case& c : cases) {
        if (c.output == "imported") {
            EXPECT_EQ(refusal(c.change), "imported");
            continue;
        }
        const std::string text = refusal(c.change, c.output);
        EXPECT_NE(text.find(c.text), std::string::npos) << c.text << " | " << text;
    }
}

TEST(GraniteSpeechConfig, ReadingRules) {
    auto parsed = parse_granite_speech_config_json(config_json("") + "\n\n");
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->text_config.rope_theta, 0.0);
    EXPECT_EQ(parsed->encoder_config.max_pos_emb, 8u);
    EXPECT_EQ(parsed->text_config.rms_norm_eps, 1e-5f);
    auto message = [](std::string text) {
        auto r = parse_granite_speech_config_json(text);
        return r ? std::string("parsed") : r.error().to_string();
    };
    std::string no_scaling = config_json("");
    no_scaling.replace(no_scaling.find(R"(,"logits_scaling":4)"), 19, "");
    EXPECT_NE(message(no_scaling).find("missing field `logits_scaling`"), std::string::npos);
    std::string big_index = config_json();
    big_index.replace(big_index.find(R"("audio_token_index":5)"), 21, R"("audio_token_index":4294967296)");
    EXPECT_NE(message(big_index), "parsed");
    std::string fraction = config_json();
    fraction.replace(fraction.find(R"("downsample_rate":2)"), 19, R"("downsample_rate":5.0)");
    EXPECT_NE(message(fraction), "parsed");
    std::string twice = config_json();
    twice.replace(twice.find(R"("projector_config")"), 0, R"("encoder_config":{},)");
    EXPECT_NE(message(twice).find("duplicate field `encoder_config`"), std::string::npos);
    EXPECT_NE(message(config_json() + " x"), "parsed");
    EXPECT_NE(message(R"({"audio_token_index":5,"downsample_rate":2,"window_size":4,"encoder_config":[1,2,3],"projector_config":[1,2,3,4,5,6],"text_config":[]})"),
              "parsed");
    EXPECT_FALSE(is_granite_speech_checkpoint_folder(fs::path("/nonexistent-granite")));
}

}  // namespace
}  // namespace vestral::models::granite_speech
