/*
 * Tests the contract check for DiariZen packs, which takes a pack's metadata and tensor index and
 * answers with nothing for a sound pack or with the refusal text. A case starts from freshly built
 * sound input, breaks one thing in it and compares the text that comes back. The sound tensor
 * entries come from the library's own table of expected tensors, so one test pins that table with
 * literal names and shapes. The last test writes pack files and runs the pack tool on them, to see
 * the same text reach the command line.
 */
#include <gtest/gtest.h>

#include "diarizen_pack.h"
#include "pack_test_packs.h"
#include "pack_tool_run.h"
#include "packs/pack_metadata.h"
#include "speaker_packs/diarizen_pack_check.h"
#include "test_support.h"

namespace vestral::speaker_packs {
namespace {

using registry::test_packs::IndexEntry;
using registry::test_packs::index_of;

// List positions are layer numbers: remaining_heads and ffn_dims both have 24 entries. An empty
// head list, as at layer 9, leaves that layer without a query bias tensor. The strides multiply to
// the output frame stride in the metadata: 5*2*2*2*2*2*2 = 320.
const std::string kConfigJson =
    R"({"conv_channels":[512,153,224,255,302,368,211],"conv_kernels":[10,3,3,3,3,2,2],"conv_strides":[5,2,2,2,2,2,2],)"
    R"("remaining_heads":[[1,2,4,5,6],[9,10,14],[0,1,2,4,5,7],[1,4,7,12,13,14],[0,2,3,4,13],[1,7,13,14,15],[11,13,15],)"
    R"([2,3,4,8,15],[2,5,6,15],[],[0,1],[1,3,5,12],[],[4,7,11],[6,9],[11],[],[],[14],[5,15],[0,2,8,11,13,15],)"
    R"([0,1,3,4,5,6,7,10,13],[0,1,3,6,7,9,10,11,12,14],[1,2,3,4,7,13,14,15]],)"
    R"("ffn_dims":[1092,925,759,646,745,615,684,958,286,294,406,377,463,542,298,236,96,104,134,211,473,1011,1770,1316],)"
    R"("hidden_size":1024,"total_heads":16,"head_dim":64,"relative_position_buckets":320,)"
    R"("relative_position_max_distance":800,"extractor_norm":"layer_norm","normalize_waveform":true,)"
    R"("encoder_layer_norm_first":true,"transformer_layer_norm_first":false})";

// Returns a new map on each call, so a test can overwrite or erase one key without disturbing
// another case.
ggml_runtime::GgufMetadata sound_metadata() {
    ggml_runtime::GgufMetadata m;
    // The stored type matters as much as the value: the check treats a number held as text as a
    // missing key.
    const auto text = [&m](const char* key, std::string value) { m.values[key] = {std::move(value)}; };
    const auto u32 = [&m](const char* key, std::uint32_t value) { m.values[key] = {value}; };
    text("general.architecture", "diarizen-wavlm-conformer-segmentation");
    text("vestral.model.family", "diarizen-segmentation");
    text("vestral.model.architecture", "diarizen-wavlm-conformer-segmentation");
    text("vestral.model.id", "diarizen-large-s80-v2");
    text("vestral.quantization", "fp16");
    text("diarizen.upstream_model_id", "BUT-FIT/diarizen-wavlm-large-s80-md-v2");
    text("diarizen.upstream_revision", "f27b9ffbedcf422856d104ecee9b94be37ea578e");
    text("diarizen.tensor_schema", "compact-v2");
    u32("diarizen.sample_rate", 16000);
    // At 16000 Hz the window lasts 256000 / 16000 = 16 s and the step 25600 / 16000 = 1.6 s, so
    // neighbouring windows share nine tenths of their samples.
    u32("diarizen.window_samples", 256000);
    u32("diarizen.window_step_samples", 25600);
    u32("diarizen.output_frame_stride_samples", 320);
    u32("diarizen.local_speakers", 4);
    u32("diarizen.max_simultaneous_speakers", 4);
    // Four speakers who may all talk at once form 2^4 = 16 subsets, silence included. The
    // classifier's shape, [256, 16], has to agree with this number.
    u32("diarizen.powerset_classes", 16);
    u32("diarizen.median_filter_frames", 11);
    text("diarizen.wavlm_config_json", kConfigJson);
    return m;
}

// Mirrors the library's expected table, so an error in that table would not show up here; the
// literal shapes in TheCompactTensorSet guard against that.
std::vector<IndexEntry> sound_entries() {
    std::vector<IndexEntry> out;
    for (const auto& [name, dims] : diarizen_expected_tensors()) out.push_back({name, dims, "f16", 1});
    return out;
}

// An empty optional means the pack meets the contract, which is why the accepting tests below use
// EXPECT_FALSE.
std::optional<std::string> check(const ggml_runtime::GgufMetadata& m, const std::vector<IndexEntry>& entries) {
    return check_diarizen_pack_contract(m, index_of(entries));
}

TEST(DiariZenPackCheck, TheCompactTensorSet) {
    const auto expected = diarizen_expected_tensors();
    EXPECT_EQ(expected.size(), 594u);
    using Dims = std::vector<std::uint64_t>;
    // Convolution shapes run kernel width, input channels, output channels. Layer 0 is 10 wide and
    // takes 1 channel to 512; layer 6 takes the 368 channels of layer 5 to 211.
    EXPECT_EQ(expected.at("dz.fe.conv_layers.0.conv.weight"), (Dims{10, 1, 512}));
    EXPECT_EQ(expected.at("dz.fe.conv_layers.6.conv.weight"), (Dims{2, 368, 211}));
    // The table spans all 16 heads by 320 position buckets, although layer 0 keeps only five
    // heads.
    EXPECT_EQ(expected.at("dz.tr.layers.0.attention.rel_attn_embed.weight"), (Dims{16, 320}));
    // Layer 21 keeps nine heads of 64, so its output projection reads 9 * 64 = 576 values and
    // writes the hidden size, 1024.
    EXPECT_EQ(expected.at("dz.tr.layers.21.attention.out_proj.weight"), (Dims{576, 1024}));
    EXPECT_EQ(expected.at("dz.cf.3.conv.depthwise_conv.weight"), (Dims{31, 1, 256}));
    EXPECT_FALSE(expected.contains("dz.tr.layers.9.attention.q_proj.bias"));
    // Layer 1 does keep heads, but only the table at layer 0 is expected of these two.
    EXPECT_FALSE(expected.contains("dz.tr.layers.1.attention.rel_attn_embed.weight"));
    // Long module prefixes are shortened, while a name such as lnorm.bias passes through
    // unchanged.
    EXPECT_EQ(diarizen_compact_tensor_name("conformer.conformer_layer.0.ln_norm.bias"), "dz.cf.0.ln_norm.bias");
    EXPECT_EQ(diarizen_compact_tensor_name("lnorm.bias"), "lnorm.bias");
}

TEST(DiariZenPackCheck, MetadataFailures) {
    EXPECT_FALSE(check(sound_metadata(), sound_entries()));
    const std::string json_key = "diarizen.wavlm_config_json";
    struct Case {
        std::string name;
        std::function<void(ggml_runtime::GgufMetadata&)> edit;
        std::string expected;  // prefix of the text
    };
    std::string other_config = kConfigJson;
    // The count 36 is the exact length of the text being replaced. Were the text absent, find
    // would give npos and replace would throw, so the case cannot quietly run on an unedited
    // config.
    other_config.replace(other_config.find("\"transformer_layer_norm_first\":false"), 36, "\"transformer_layer_norm_first\":true");
    std::string without_head_dim = kConfigJson;
    without_head_dim.erase(without_head_dim.find("\"head_dim\":64,"), 14);
    // A value of the wrong type reads as missing. A lost field, a key given twice and text after
    // the closing brace all count as invalid JSON; the repeated head_dim is refused although both
    // values are 64. Only a config that parses in full gets as far as the mismatch text.
    const std::vector<Case> cases = {
        {"text sample rate", [](auto& m) { m.values["diarizen.sample_rate"] = {std::string("16000")}; },
         "DiariZen pack is missing metadata key 'diarizen.sample_rate'"},
        {"quantization", [](auto& m) { m.values["vestral.quantization"] = {std::string("q8_0")}; },
         "DiariZen metadata 'vestral.quantization' mismatch: expected fp16, got q8_0"},
        {"window", [](auto& m) { m.values["diarizen.window_samples"] = {std::uint32_t{160000}}; },
         "DiariZen metadata 'diarizen.window_samples' mismatch: expected 256000, got 160000"},
        {"no config", [&](auto& m) { m.values.erase(json_key); }, "DiariZen pack is missing metadata key 'diarizen.wavlm_config_json'"},
        {"malformed", [&](auto& m) { m.values[json_key] = {std::string("{\"conv_channels\": [")}; },
         "DiariZen metadata 'diarizen.wavlm_config_json' contains invalid JSON: "},
        {"no head_dim", [&](auto& m) { m.values[json_key] = {without_head_dim}; },
         "DiariZen metadata 'diarizen.wavlm_config_json' contains invalid JSON: "},
        {"repeated key", [&](auto& m) { m.values[json_key] = {"{\"head_dim\": 64, " + kConfigJson.substr(1)}; },
         "DiariZen metadata 'diarizen.wavlm_config_json' contains invalid JSON: "},
        {"trailing text", [&](auto& m) { m.values[json_key] = {kConfigJson + " x"}; },
         "DiariZen metadata 'diarizen.wavlm_config_json' contains invalid JSON: "},
        {"other config", [&](auto& m) { m.values[json_key] = {other_config}; },
         "DiariZen metadata 'diarizen.wavlm_config_json' mismatch: expected WavLmConfig { conv_channels: [512, 153, 224"},
    };
    for (const auto& c : cases) {
        // Edits act on a private copy, so the cases do not build on each other and their order is
        // free.
        auto m = sound_metadata();
        c.edit(m);
        auto result = check(m, sound_entries());
        // The assertion has to stop the test here, because the next line dereferences the result.
        ASSERT_TRUE(result) << c.name;
        EXPECT_TRUE(result->starts_with(c.expected)) << c.name << ": " << *result;
    }
    auto m = sound_metadata();
    m.values[json_key] = {other_config};
    const auto text = *check(m, sound_entries());
    // The two configs differ in their last field only, so the expected half ends in false and the
    // received half in true.
    EXPECT_NE(text.find("transformer_layer_norm_first: false }, got WavLmConfig {"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("transformer_layer_norm_first: true }")) << text;

    auto extra_key = sound_metadata();
    // Dropping the opening brace with substr(1) lets another key be put in front. An unknown key
    // is ignored, unlike a known key that appears twice.
    extra_key.values[json_key] = {"{\"foo\": 1, " + kConfigJson.substr(1)};
    EXPECT_FALSE(check(extra_key, sound_entries()));

    // The fourteen values in declaration order are the same configuration.
    const std::string as_array =
        R"([[512,153,224,255,302,368,211],[10,3,3,3,3,2,2],[5,2,2,2,2,2,2],)"
        R"([[1,2,4,5,6],[9,10,14],[0,1,2,4,5,7],[1,4,7,12,13,14],[0,2,3,4,13],[1,7,13,14,15],[11,13,15],)"
        R"([2,3,4,8,15],[2,5,6,15],[],[0,1],[1,3,5,12],[],[4,7,11],[6,9],[11],[],[],[14],[5,15],[0,2,8,11,13,15],)"
        R"([0,1,3,4,5,6,7,10,13],[0,1,3,6,7,9,10,11,12,14],[1,2,3,4,7,13,14,15]],)"
        R"([1092,925,759,646,745,615,684,958,286,294,406,377,463,542,298,236,96,104,134,211,473,1011,1770,1316],)"
        R"(1024,16,64,320,800,"layer_norm",true,true,false])";
    auto array_form = sound_metadata();
    array_form.values[json_key] = {as_array};
    EXPECT_FALSE(check(array_form, sound_entries())) << as_array;
}

TEST(DiariZenPackCheck, TensorFailures) {
    // Hands the editor its own copy of the sound entries and returns the result, so a case holds
    // exactly one change.
    const auto edited = [](auto edit) {
        auto entries = sound_entries();
        edit(entries);
        return entries;
    };
    // Returns a reference so that the caller's assignment changes the list itself. An unknown name
    // throws, so a misspelt tensor cannot turn a case into a test of sound entries.
    const auto find = [](std::vector<IndexEntry>& entries, const std::string& name) -> IndexEntry& {
        for (auto& e : entries) {
            if (e.name == name) return e;
        }
        throw std::out_of_range(name);
    };
    struct Case {
        std::string name;
        std::vector<IndexEntry> entries;
        std::string expected;
    };
    // Equal counts are not enough: renaming one tensor leaves 594 against 594, yet the name is
    // reported both as missing and as unexpected. The transposed classifier keeps its 256 * 16 =
    // 4096 values and is refused for the order of its dimensions.
    const std::vector<Case> cases = {
        {"extra layer-9 query bias",
         edited([](auto& e) { e.push_back({"dz.tr.layers.9.attention.q_proj.bias", {0 + 64}, "f16", 1}); }),
         "DiariZen tensor set mismatch: expected 594, got 595; missing=[]; unexpected=[dz.tr.layers.9.attention.q_proj.bias]"},
        {"transposed classifier", edited([&](auto& e) { find(e, "classifier.weight").dims = {16, 256}; }),
         "DiariZen tensor 'classifier.weight' shape mismatch: expected [256, 16], got [16, 256]"},
        {"quantized norm", edited([&](auto& e) { find(e, "lnorm.bias").type_name = "q8_0"; }),
         "DiariZen tensor 'lnorm.bias' has unsupported type 'q8_0'"},
        {"upstream name",
         edited([&](auto& e) { find(e, "dz.tr.layer_norm.bias").name = "wavlm_model.encoder.transformer.layer_norm.bias"; }),
         "DiariZen tensor set mismatch: expected 594, got 594; missing=[dz.tr.layer_norm.bias]; "
         "unexpected=[wavlm_model.encoder.transformer.layer_norm.bias]"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(sound_metadata(), c.entries), c.expected) << c.name;
    // Full-precision tensors are accepted too, even while the metadata still says fp16.
    auto f32 = sound_entries();
    for (auto& e : f32) e.type_name = "f32";
    EXPECT_FALSE(check(sound_metadata(), f32));
}

// The pack tool names a sound pack's identity and refuses another quantization with the check's text.
TEST(DiariZenPackCheck, PackToolVerifiesAPackAndRefusesAnotherQuantization) {
    vestral::testing::TempDir dir;
    struct Case {
        const char* quantization;
        int exit_code;
        std::string output;
    };
    const Case cases[] = {
        {"fp16", 0, "Aux { kind: Diarization, model_architecture: \"diarizen-wavlm-conformer-segmentation\" }\n"},
        {"q8_0", 1, "diarization pack validation failed: DiariZen metadata 'vestral.quantization' mismatch: expected fp16, got q8_0\n"},
    };
    for (const Case& c : cases) {
        auto metadata = diarizen_pack_metadata();
        ggml_runtime::put_pack_metadata_string(metadata, "vestral.package.version", "1");
        ggml_runtime::put_pack_metadata_string(metadata, "vestral.quantization", c.quantization);
        // Naming the file after the quantization keeps the two packs apart in the shared
        // directory.
        const auto path = dir.path() / (std::string(c.quantization) + ".vstr");
        vestral::testing::write_zero_diarizen_pack(path, metadata);
        const auto run = registry::test::run_pack_tool("verify " + path.string());
        EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
        // The output is compared whole, line break included, so an additional line from the tool
        // fails the test.
        EXPECT_EQ(run.output, c.output);
    }
}

}  // namespace
}  // namespace vestral::speaker_packs
