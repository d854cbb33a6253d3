// Reading embedder weights from raw safetensors and checking them against the WeSpeaker tensor
// table, with the speaker-embedder weight errors; the import of a folder the table refuses.
#include <gtest/gtest.h>

#include <cstring>

#include "common/file_io.h"
#include "f32_safetensors.h"
#include "models/wespeaker_resnet/import/checkpoint_import.h"
#include "models/wespeaker_resnet/import/tensor_table.h"
#include "checkpoint_pack.h"
#include "speaker_packs/embedder_weights.h"

namespace vestral::models::wespeaker_resnet::test {
namespace {

using speaker_packs::EmbedderWeights;

// Lays out a safetensors file: eight bytes of header length, the JSON header, then the data. A
// nonzero `declared` replaces the real header length, so a case can lie about it:
// safetensors("{}", "", 100) is 10 bytes long but claims 8 + 100 = 108.
std::string safetensors(const std::string& header, const std::string& data, std::uint64_t declared = 0) {
    std::string out(8, '\0');
    const std::uint64_t n = declared ? declared : header.size();
    // Copies the length in host byte order, which matches the little-endian field of the format on
    // a little-endian machine.
    std::memcpy(out.data(), &n, 8);
    return out + header + data;
}

// Hands the reader a view of the string's bytes, so `bytes` has to outlive the call.
std::expected<EmbedderWeights, speaker_packs::EmbedderWeightsError> read(const std::string& bytes) {
    return speaker_packs::read_raw_safetensors_weights(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

TEST(EmbedderWeights, RawSafetensorsRefusalsNameTheirTensor) {
    // Eight bytes hold two F32 or four F16 values. They are nonzero, so values read back from them
    // cannot be mistaken for zero-initialised ones.
    const std::string eight(8, '\x01');
    struct Case {
        std::string bytes, text;
    };
    // Messages are compared whole, including the numbers worked out from the input: 8 bytes are 2
    // floats where shape [3] needs 3. In the duplicate cases the column is that of the closing
    // quote of the second key, the 57th and the 39th character of the header.
    for (const auto& c : std::vector<Case>{
             {"", "weights file is truncated (len 0, need 8)"},
             {safetensors("{}", "", 100), "weights file is truncated (len 10, need 108)"},
             {safetensors(R"({"w":{"dtype":"F16","shape":[4],"data_offsets":[0,8]}})", eight),
              "tensor 'w' has dtype 'F16', only F32 is supported in raw safetensors"},
             {safetensors(R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", eight), "tensor 'w' data range is out of bounds"},
             {safetensors(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight), "tensor 'w' has 2 floats but shape [3] needs 3"},
             // A key given twice is refused, not read as the later one.
             {safetensors(R"({"w":{"dtype":"F16","shape":[2],"data_offsets":[0,8]},"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", eight),
              "weights header is not valid JSON: duplicate JSON object key `w` at line 1 column 57"},
             {safetensors(R"({"w":{"dtype":"F32","shape":[4],"shape":[2],"data_offsets":[0,8]}})", eight),
              "weights header is not valid JSON: duplicate JSON object key `shape` at line 1 column 39"},
         }) {
        auto weights = read(c.bytes);
        ASSERT_FALSE(weights) << c.text;
        EXPECT_EQ(weights.error().message, c.text);
    }
    // A header longer than any safetensors reader takes is refused before it is parsed.
    std::string huge = safetensors("", "", 134'217'729);
    // The file is filled out to its declared length, so it cannot be refused as truncated; the
    // length is one byte over the 134217728 allowed.
    huge.resize(8 + 134'217'729, ' ');
    auto too_long = read(huge);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "safetensors header length 134217729 exceeds max allowed 134217728 bytes");

    auto bad_json = read(safetensors("{\"w\":", ""));
    ASSERT_FALSE(bad_json);
    // Only the prefix is pinned, since the rest of the message describes where the parser stopped.
    EXPECT_TRUE(bad_json.error().message.starts_with("weights header is not valid JSON: ")) << bad_json.error().message;

    auto good = read(safetensors(R"({"__metadata__":{"a":"b"},"w":{"dtype":"F32","shape":[1,2],"data_offsets":[0,8]}})", eight));
    ASSERT_TRUE(good) << good.error().message;
    // The `__metadata__` entry is accepted but is not counted as a tensor.
    ASSERT_EQ(good->size(), 1u);
    EXPECT_EQ(good->at("w").shape, (std::vector<std::uint64_t>{1, 2}));
    float first = 0;
    // The expected float is taken from the same bytes, so the test needs no decimal form of it.
    std::memcpy(&first, eight.data(), 4);
    EXPECT_EQ(good->at("w").values, (std::vector<float>{first, first}));

    // A zero dimension makes the element count zero, so an empty range is right for it. Its
    // offsets [8,8] start exactly at the end of the data, which still counts as in bounds.
    auto empty = read(safetensors(R"({"e":{"dtype":"F32","shape":[0,3],"data_offsets":[8,8]},"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", eight));
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->at("e").shape, (std::vector<std::uint64_t>{0, 3}));
    EXPECT_TRUE(empty->at("e").values.empty());
}

// The committed tiny embedder, under its published names.
EmbedderWeights tiny_weights() {
    auto bytes = read_file(std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "tiny_embedder.safetensors", 16u << 20);
    EXPECT_TRUE(bytes);
    auto raw = read(*bytes);
    EXPECT_TRUE(raw);
    EmbedderWeights out;
    // The table check below looks tensors up by published name, so the file's names are mapped
    // before the weights are handed on.
    for (auto& [name, t] : *raw) out.emplace(std::string(published_name(name)), std::move(t));
    return out;
}

TEST(EmbedderWeights, TensorTableGivesTheGeometryAndRefusesWhatDoesNotFit) {
    auto geometry = check_wespeaker_tensors(tiny_weights());
    ASSERT_TRUE(geometry) << geometry.error().message;
    EXPECT_EQ(geometry->channels, 8u);
    EXPECT_EQ(geometry->blocks, (std::array<std::uint64_t, 4>{1, 1, 1, 1}));
    EXPECT_EQ(geometry->embedding, 32u);

    struct Case {
        void (*edit)(EmbedderWeights&);
        std::string text;
    };
    // The table is strict in both directions: a missing tensor and an extra one are both refused.
    // The shape [8, 8, 1, 9] holds 576 elements just like [8, 8, 3, 3], so comparing element
    // counts would not notice it.
    for (const auto& c : std::vector<Case>{
             {[](EmbedderWeights& w) { w.erase("layer2.0.shortcut.0.weight"); }, "weights are missing tensor 'layer2.0.shortcut.0.weight'"},
             {[](EmbedderWeights& w) { w.erase("layer3.0.bn2.running_var"); }, "weights are missing tensor 'layer3.0.bn2.running_var'"},
             {[](EmbedderWeights& w) { w["seg_1.bias"].shape = {31}; }, "tensor 'seg_1.bias' has shape [31], expected [32]"},
             {[](EmbedderWeights& w) { w["layer1.0.conv2.weight"].shape = {8, 8, 1, 9}; },
              "tensor 'layer1.0.conv2.weight' has shape [8, 8, 1, 9], expected [8, 8, 3, 3]"},
             {[](EmbedderWeights& w) { w["projection.weight"] = {{2, 2}, std::vector<float>(4)}; }, "weights contain unexpected tensor 'projection.weight'"},
         }) {
        // Fresh weights for each case, so one edit cannot cause the refusal expected of the next.
        EmbedderWeights w = tiny_weights();
        c.edit(w);
        auto refused = check_wespeaker_tensors(w);
        ASSERT_FALSE(refused) << c.text;
        EXPECT_EQ(refused.error().message, c.text);
    }
}

TEST(EmbedderWeights, ImportRefusesAHalfPrecisionCheckpoint) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "ckpt");
    const std::string two(8, '\0');
    // Shape [1,1,2,2] is 4 half floats, exactly the 8 bytes given, so the entry is consistent in
    // itself and its dtype is what the reader objects to.
    testing::write_bytes(dir / "ckpt" / "model.safetensors",
                         safetensors(R"({"conv1.weight":{"dtype":"F16","shape":[1,1,2,2],"data_offsets":[0,8]}})", two));
    auto converted = convert_local_wespeaker_source_to_pack(testing::local_import_request("half", dir / "ckpt", dir / "out.vstr"));
    ASSERT_FALSE(converted);
    EXPECT_NE(converted.error().message.find("tensor 'conv1.weight' has dtype 'F16', only F32 is supported in raw safetensors"), std::string::npos)
        << converted.error().message;
    // A refused import must not leave a pack at the output path.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.vstr"));
}

}  // namespace
}  // namespace vestral::models::wespeaker_resnet::test
