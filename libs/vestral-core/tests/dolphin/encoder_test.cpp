// The encoder layer by layer against the torch reference, for both schemes, and its refusals.
#include <gtest/gtest.h>

#include "checkpoint_fixture.h"
#include "decoding_fixture.h"
#include "ggml_runtime/runner_options.h"
#include "models/dolphin/encoder/encoder.h"
#include "models/dolphin/frontend/frontend.h"
#include "models/dolphin/import/pack_config.h"
#include "pack_import/safetensors.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::dolphin {
namespace {

using Scheme = DolphinLanguageScheme;
using test::cpu_runner;
using test::LoadedPack;

// The reference's frames after the pack's global CMVN.
std::vector<float> normalised(const DolphinRuntimeWeights& w, std::vector<float> frames) {
    auto ok = apply_dolphin_global_cmvn(frames, 80, *lookup_dolphin_f32_tensor(w, "encoder.global_cmvn.mean"), *lookup_dolphin_f32_tensor(w, "encoder.global_cmvn.istd"));
    EXPECT_TRUE(ok);
    return frames;
}

class DolphinEncoder : public ::testing::TestWithParam<Scheme> {
protected:
    void SetUp() override {
        if (!test::torch_available()) GTEST_SKIP() << "the checkpoint folder needs torch";
    }
};

// The subsampler's, the block's and the encoder's rows, each worst error against the reference's rows
// of the scheme (and the weights named by the suffix).
std::vector<double> layer_errors(const LoadedPack& pack, const std::string& suffix = "") {
    const std::string s = test::scheme_name(pack.scheme), tag = s + suffix;
    auto runner = cpu_runner();
    // A multilingual runtime sized for exactly this utterance: the one-shot encoder's table.
    const auto& features = test::reference()["features." + s];
    const std::uint64_t n = static_cast<std::uint64_t>(features.dims[1]);
    auto encoder = build_dolphin_encoder_weights(runner, pack.geometry, pack.weights, pack.scheme == Scheme::Multilingual ? 49 : 0);
    EXPECT_TRUE(encoder) << encoder.error().to_string();
    if (!encoder) return {};
    std::vector<std::vector<float>> taps;
    auto out = build_dolphin_encoder_graph(runner, *encoder, normalised(pack.weights, features.values), n, &taps);
    EXPECT_TRUE(out) << out.error().to_string();
    if (!out || taps.size() != 2) return {};
    EXPECT_EQ(out->frames, (n - 3) / 2 / 2);
    return {test::relative_error(taps[0], test::reference()["sub." + tag].values), test::relative_error(taps[1], test::reference()["block." + tag + ".0"].values),
            test::relative_error(out->rows, test::reference()["enc." + tag].values)};
}

// The pack's weight set with every checkpoint tensor held as its f32 values: what a pack storing its
// matrices in f32 binds (the import stores them in f16 or a quantized type).
LoadedPack with_f32_checkpoint_weights(Scheme scheme) {
    LoadedPack pack(scheme);
    auto file = pack_import::open_mapped_safetensors_at(test::checkpoint_folder() / test::scheme_name(scheme) / "model.safetensors");
    EXPECT_TRUE(file);
    if (!file) return pack;
    for (const auto& entry : file->table().tensors) {
        const std::string& name = entry.name;
        auto bytes = pack_import::safetensors_tensor_byte_range(*file, entry);
        auto values = bytes ? pack_import::decode_safetensors_f32_values(name, entry.dtype, *bytes) : std::unexpected(bytes.error());
        EXPECT_TRUE(values) << name;
        if (!values) continue;
        pack.weights.native.erase(name);
        pack.weights.f32[name] = std::move(*values);
    }
    return pack;
}

TEST_P(DolphinEncoder, MatchesTheReferenceLayerByLayer) {
    const auto errors = layer_errors(LoadedPack(GetParam()));
    ASSERT_EQ(errors.size(), 3u);
    for (double e : errors) EXPECT_LE(e, 2e-3);
}

// Unrounded matrices keep every layer within the f32 tolerance of the unrounded reference.
TEST_P(DolphinEncoder, F32WeightsMatchTheUnroundedReference) {
    const auto errors = layer_errors(with_f32_checkpoint_weights(GetParam()), ".f32");
    ASSERT_EQ(errors.size(), 3u);
    for (double e : errors) EXPECT_LE(e, 1e-4);
}

// Matrices stored as q8_0 keep every layer within that storage's tolerance.
TEST_P(DolphinEncoder, QuantizedPackStaysWithinItsTolerance) {
    testing::TempDir dir;
    auto written = convert_local_dolphin_wenet_source_to_runtime_pack(test::import_request(GetParam(), dir / "q8.vstr", pack_import::ImportQuantization::Q8_0));
    ASSERT_TRUE(written) << written.error().message;
    const auto errors = layer_errors(LoadedPack(GetParam(), dir / "q8.vstr"));
    ASSERT_EQ(errors.size(), 3u);
    for (double e : errors) EXPECT_LE(e, 3e-2);
    EXPECT_GT(errors[2], 2e-3);  // the quantized weights are the ones in use
}

// The Kaldi fbank of the dialect packs is checked against torchaudio with the audio front ends.
TEST(DolphinFrontEnd, LogMelMatchesTheReferenceFrames) {
    if (!test::torch_available()) GTEST_SKIP() << "the checkpoint folder needs torch";
    auto f = dolphin_logmel_features(dolphin_logmel_config(), test::clip_samples());
    ASSERT_TRUE(f);
    EXPECT_LE(test::relative_error(f->values, test::reference()["features.multilingual"].values), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Schemes, DolphinEncoder, ::testing::Values(Scheme::CnDialect, Scheme::Multilingual),
                         [](const auto& info) { return std::string(test::scheme_name(info.param)); });

TEST(DolphinEncoderShapes, ShortInputsCountsAndCapacity) {
    if (!test::torch_available()) GTEST_SKIP() << "the checkpoint folder needs torch";
    const LoadedPack pack(Scheme::Multilingual);
    auto runner = cpu_runner();
    auto encoder = build_dolphin_encoder_weights(runner, pack.geometry, pack.weights, 2);
    ASSERT_TRUE(encoder) << encoder.error().to_string();
    const std::tuple<std::uint64_t, std::size_t, const char*> cases[] = {
        {2, 160, "dolphin encoder shape error: conv2d subsampling requires at least 3 input frames, got 2"},
        {6, 480, "dolphin encoder shape error: conv2d subsampling requires at least 3 input frames, got 2"},
        {10, 799, "dolphin encoder shape error: features has 799 values, expected 10x80"},
        {15, 1200, "dolphin encoder shape error: 3 frames exceed the resident position-table capacity 2"},
    };
    for (auto [n, values, message] : cases) {
        auto out = build_dolphin_encoder_graph(runner, *encoder, std::vector<float>(values, 0.5f), n);
        ASSERT_FALSE(out) << message;
        EXPECT_EQ(out.error().to_string(), message);
    }
    for (std::uint64_t n : {7u, 11u}) {
        auto out = build_dolphin_encoder_graph(runner, *encoder, std::vector<float>(n * 80, 0.5f), n);
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->rows.size(), out->frames * 32);
    }
}

TEST(DolphinEncoderShapes, RelativeTableRowsRunFromPositiveToNegative) {
    const auto t = dolphin_relative_position_table(4, 2);
    const float s1 = std::sin(1.0f), c1 = std::cos(1.0f), s01 = std::sin(0.01f), c01 = std::cos(0.01f);
    const std::vector<float> expected = {s1, c1, s01, c01, 0, 1, 0, 1, -s1, c1, -s01, c01};
    ASSERT_EQ(t.size(), expected.size());
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i], expected[i], 1e-6) << i;
    EXPECT_EQ(dolphin_relative_position_table(4, 1), (std::vector<float>{0, 1, 0, 1}));
}

}  // namespace
}  // namespace vestral::models::dolphin
