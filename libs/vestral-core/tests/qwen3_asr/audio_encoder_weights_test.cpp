// Loading the audio encoder's weight set from a small pack: what is copied and what is only
// named, the shape refusals in their order, and the retained-byte rule.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/half_float.h"
#include "models/qwen/audio_encoder_weights.h"
#include "tensor_pack.h"
#include "test_support.h"

namespace vestral::models::qwen {
namespace {

using Dims = std::vector<std::uint64_t>;

// Model width, output width, convolution channels and feed-forward width. All four differ, so
// exchanged dimensions show up in a refusal's shape text.
constexpr std::uint64_t kD = 8, kW = 6, kC = 4, kFfn = 12;

struct PackTensor {
    Dims dims;
    // Chooses how load() encodes the payload: two bytes per value when set, four otherwise. The
    // dimensions stay the same.
    bool half = false;
};
using PackTensors = std::map<std::string, PackTensor>;

// Matrices are stored f16 (never converted at load); the first kernel too (converted to f32).
PackTensors audio_tensors(std::uint64_t n_mels, std::uint64_t layers) {
    // Rounds up: 16 mel bins give 23 / 8 = 2 rows and 81 give 88 / 8 = 11. The width of conv_out's
    // input depends on it, 4 channels * 2 rows = 8 for 16 bins.
    const std::uint64_t F = (n_mels + 7) / 8;
    // Dimensions are innermost first. The first kernel, {3, 3, 1, 4}, is 3 by 3 with 1 input and 4
    // output channels, which is why its bias has 4 values.
    PackTensors t = {
        {"audio.conv.1.weight", {{3, 3, 1, 4}, true}}, {"audio.conv.1.bias", {{4}}},         {"audio.conv.2.weight", {{3, 3, 4, 4}}},
        {"audio.conv.2.bias", {{4}}},                  {"audio.conv.3.weight", {{3, 3, 4, kC}}}, {"audio.conv.3.bias", {{kC}}},
        {"audio.conv_out.weight", {{kC * F, kD}, true}}, {"audio.conv_out.bias", {{kD}}},    {"audio.ln_post.weight", {{kD}}},
        {"audio.ln_post.bias", {{kD}}},                {"audio.proj1.weight", {{kD, kD}, true}}, {"audio.proj1.bias", {{kD}}},
        {"audio.proj2.weight", {{kD, kW}, true}},      {"audio.proj2.bias", {{kW}}},
    };
    for (std::uint64_t i = 0; i < layers; ++i) {
        const std::string p = "audio.blk." + std::to_string(i) + ".";
        for (const char* n : {"attn_norm.weight", "attn_norm.bias", "attn_q.bias", "attn_k.bias", "attn_v.bias", "attn_out.bias", "ffn_norm.weight",
                              "ffn_norm.bias", "ffn_down.bias"}) {
            t[p + n] = {{kD}};
        }
        for (const char* n : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_out.weight"}) t[p + n] = {{kD, kD}, true};
        t[p + "ffn_up.weight"] = {{kD, kFfn}, true};
        t[p + "ffn_up.bias"] = {{kFfn}};
        t[p + "ffn_down.weight"] = {{kFfn, kD}, true};
    }
    return t;
}

// Writes the tensors to a pack in a temporary folder and loads them back. The folder is gone when
// this returns, so callers can examine the copied vectors and the names and shapes of the
// matrices, but cannot read a matrix from the file any more.
std::expected<QwenAudioEncoderWeights, QwenAudioEncoderError> load(const PackTensors& tensors, const QwenAudioEncoderConfig& config) {
    testing::TempDir dir;
    std::vector<std::vector<unsigned char>> payloads;
    payloads.reserve(tensors.size());
    std::vector<ggml_runtime::GgufPackTensor> written;
    for (const auto& [name, t] : tensors) {
        std::uint64_t n = 1;
        for (auto d : t.dims) n *= d;
        std::vector<unsigned char> bytes;
        for (std::uint64_t i = 0; i < n; ++i) {
            // Repeats 0, 0.25, 0.5 up to 1.5 every seven values. Half precision represents all of
            // these exactly, so a value read back from f16 can be compared without a tolerance.
            const float v = 0.25f * static_cast<float>(i % 7);
            if (t.half) {
                const std::uint16_t h = ggml_runtime::float_to_half(v);
                bytes.push_back(static_cast<unsigned char>(h & 0xFF));
                bytes.push_back(static_cast<unsigned char>(h >> 8));
            } else {
                const auto* raw = reinterpret_cast<const unsigned char*>(&v);
                bytes.insert(bytes.end(), raw, raw + 4);
            }
        }
        payloads.push_back(std::move(bytes));
        written.push_back({name, t.dims, payloads.back(), t.half ? ggml_runtime::GgufPackTensorType::F16 : ggml_runtime::GgufPackTensorType::F32});
    }
    ggml_runtime::PackMetadataMap metadata;
    metadata["general.architecture"].v = std::string("qwen3-asr");
    return load_qwen_audio_encoder_weights(test::written_tensor_reader(dir.path() / "audio.gguf", metadata, written), config);
}

QwenAudioEncoderConfig config_for(std::uint64_t n_mels, std::uint64_t layers) { return {n_mels, layers, kD, 2, kW}; }

TEST(QwenAudioEncoderWeights, VectorsCopiedMatricesNamed) {
    auto w = load(audio_tensors(16, 2), config_for(16, 2));
    ASSERT_TRUE(w) << w.error().to_string();
    EXPECT_EQ(w->channels, kC);
    EXPECT_EQ(w->frequency_rows, 2u);
    EXPECT_EQ(w->layers.size(), 2u);
    // Empty values with a filled shape are the mark of a matrix that is only named; the data stays
    // in the pack.
    EXPECT_TRUE(w->conv_out_weight.values.empty());
    EXPECT_TRUE(w->layers[1].ffn_down_weight.values.empty());
    EXPECT_EQ(w->layers[1].ffn_down_weight.shape, (Dims{kFfn, kD}));
    // 3 * 3 * 1 * 4 values. The size is asserted before element 3 is read.
    ASSERT_EQ(w->conv1_weight.values.size(), 36u);  // f16 kernel read as f32
    // Element 3 of the repeating pattern is 0.25 * 3, and it survives the way through f16
    // unchanged.
    EXPECT_EQ(w->conv1_weight.values[3], 0.75f);
    EXPECT_EQ(w->layers[0].ffn_up_bias.values.size(), kFfn);
    ASSERT_TRUE(w->conv_out_bias);
}

TEST(QwenAudioEncoderWeights, FrequencyRowsAreTheCeilingOfAnEighth) {
    // 128 divides evenly into 16 rows and 80 into 10, while a single bin more, 81, needs an
    // eleventh row. The pack is built for the same count, since conv_out's shape would otherwise
    // be refused.
    for (auto [n_mels, rows] : {std::pair<std::uint64_t, std::uint64_t>{128, 16}, {80, 10}, {81, 11}}) {
        auto w = load(audio_tensors(n_mels, 1), config_for(n_mels, 1));
        ASSERT_TRUE(w) << w.error().to_string();
        EXPECT_EQ(w->frequency_rows, rows) << n_mels;
    }
}

TEST(QwenAudioEncoderWeights, ShapeRefusals) {
    // Each edit spoils one entry of an otherwise valid set of four layers. The rank-3 kernel keeps
    // its 144 values, so only its rank can be refused, and the missing bias sits in the last
    // layer, which the checks must reach. The 12 expected for ffn_down comes from ffn_up, because
    // the config has no feed-forward width. A missing tensor is reported with the empty shape [].
    struct Case {
        std::string_view name;
        std::function<void(PackTensors&)> edit;
        std::string text;
    } cases[] = {
        {"rank-3 kernel", [](PackTensors& t) { t["audio.conv.2.weight"].dims = {3, 3, 16}; },
         "qwen3-asr audio encoder tensor 'audio.conv.2.weight' has invalid shape [3 x 3 x 16]: expected rank-4 conv2d kernel"},
        {"missing layer bias", [](PackTensors& t) { t.erase("audio.blk.3.ffn_down.bias"); },
         "qwen3-asr audio encoder tensor 'audio.blk.3.ffn_down.bias' has invalid shape []: required tensor is missing"},
        {"proj2 of another width", [](PackTensors& t) { t["audio.proj2.weight"].dims = {kD, 5}; },
         "qwen3-asr audio encoder tensor 'audio.proj2.weight' has invalid shape [8 x 5]: expected [8 x 6]"},
        {"conv bias of another length", [](PackTensors& t) { t["audio.conv.3.bias"].dims = {3}; },
         "qwen3-asr audio encoder tensor 'audio.conv.3.bias' has invalid shape [3]: expected [4]"},
        {"conv-out for other rows", [](PackTensors& t) { t["audio.conv_out.weight"].dims = {12, kD}; },
         "qwen3-asr audio encoder tensor 'audio.conv_out.weight' has invalid shape [12 x 8]: expected [8 x 8]"},
        {"ffn down against its up", [](PackTensors& t) { t["audio.blk.0.ffn_down.weight"].dims = {kFfn + 1, kD}; },
         "qwen3-asr audio encoder tensor 'audio.blk.0.ffn_down.weight' has invalid shape [13 x 8]: expected [12 x 8]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so one edit does not carry over into the next.
        PackTensors t = audio_tensors(16, 4);
        c.edit(t);
        auto w = load(t, config_for(16, 4));
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().to_string(), c.text);
    }
}

TEST(QwenAudioEncoderWeights, RetainedBytesCountTheOptionalBiasAndLayerCapacity) {
    PackTensors without_bias = audio_tensors(16, 2);
    // The bias of conv_out may be absent: the load still succeeds and leaves the field empty,
    // whereas the missing layer bias above is refused.
    without_bias.erase("audio.conv_out.bias");
    auto bare = load(without_bias, config_for(16, 2));
    ASSERT_TRUE(bare) << bare.error().to_string();
    EXPECT_FALSE(bare->conv_out_bias);
    auto full = load(audio_tensors(16, 2), config_for(16, 2));
    ASSERT_TRUE(full) << full.error().to_string();
    const QwenAudioWeight& bias = *full->conv_out_bias;
    // Counts what the containers have reserved, not what they use: one byte per character of the
    // name, 8 per dimension and 4 per f32 value.
    const std::uint64_t bias_bytes = bias.name.capacity() + 8 * bias.shape.capacity() + 4 * bias.values.capacity();
    // The two sets differ only in this bias, so the difference between the quotes must be exactly
    // its bytes.
    EXPECT_EQ(*quote_qwen_audio_encoder(*full), *quote_qwen_audio_encoder(*bare) + bias_bytes);

    // Copies hold their texts and lists at their lengths, so only the layer list's spare room differs.
    const QwenAudioEncoderWeights copy = *bare;
    QwenAudioEncoderWeights spare = copy;
    // Adds room without adding a layer. reserve may allocate more than it is asked for, so the
    // check below reads the capacity back instead of assuming 3.
    spare.layers.reserve(spare.layers.capacity() + 3);
    // Each unused slot counts with the full size of a layer struct, though it holds no tensor.
    EXPECT_EQ(*quote_qwen_audio_encoder(spare) - *quote_qwen_audio_encoder(copy),
              (spare.layers.capacity() - copy.layers.capacity()) * sizeof(QwenAudioEncoderLayerWeights));
}

}  // namespace
}  // namespace vestral::models::qwen
