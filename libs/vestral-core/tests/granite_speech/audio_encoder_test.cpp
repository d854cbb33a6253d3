// The conformer encoder and the Q-Former projector on the seeded folder of make_checkpoint.py,
// imported into a pack and rewritten with f32 or q8_0 products, against the script's float64 torch
// reference layer by layer; the windows' independence, the quotes and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../nn/nn_fixture.h"
#include "common/half_float.h"
#include "models/granite_speech/encoder/encoder_graph.h"
#include "models/granite_speech/import/checkpoint_import.h"
#include "models/granite_speech/projector/audio_embeddings.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_index.h"
#include "packs/gguf_write.h"
#include "packs/tensor_reader_open.h"
#include "checkpoint_folder.h"
#include "script_folder.h"
#include "test_support.h"

namespace vestral::models::granite_speech {
namespace {

namespace fs = std::filesystem;
using ggml_runtime::GgufPackTensorType;
using nn::test::Goldens;
using nn::test::relative_to_largest;

enum class Kind { F32, F16, Q8_0 };
const char* reference_kind(Kind k) { return k == Kind::Q8_0 ? "q8_0" : "f16"; }
// Relative to the largest reference value.
double tolerance(Kind k) { return k == Kind::F32 ? 1e-4 : k == Kind::F16 ? 2e-3 : 3e-2; }
const char* kind_name(Kind k) { return k == Kind::F32 ? "f32" : k == Kind::F16 ? "f16" : "q8_0"; }
constexpr std::uint64_t kFrames[] = {1, 4, 5, 401};

using test::checkpoint;

const Goldens& reference() {
    static const Goldens g((checkpoint().path / "reference.bin").string());
    return g;
}

std::vector<float> golden(const std::string& name) { return reference()[name].values; }

// The folder imported once per program (matrices f16, vectors f32).
struct Imported {
    Imported() {
        pack_import::LocalSourceConverterRequest r;
        r.package_id = "tiny-granite";
        r.source_root = checkpoint().path;
        r.output_path = pack;
        auto done = convert_local_granite_speech_source_to_runtime_pack(r);
        EXPECT_TRUE(done) << done.error().message;
        auto source = ggml_runtime::open_runtime_source(pack);
        EXPECT_TRUE(source);
        auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
        EXPECT_TRUE(metadata);
        auto read_encoder = read_granite_encoder_metadata(*metadata);
        auto read_projector = read_granite_speech_metadata(*metadata);
        EXPECT_TRUE(read_encoder && read_projector);
        encoder = *read_encoder;
        projector = *read_projector;
    }
    testing::TempDir dir;
    fs::path pack = dir / "tiny.vstr";
    GraniteSpeechEncoderMetadata encoder;
    GraniteSpeechProjectorMetadata projector;
};

const Imported& imported() {
    static const Imported made;
    return made;
}

// The products the q8_0 packs quantize: the encoder's and projector's matrices of whole q8_0 rows.
bool quantized(const std::string& name, const std::vector<std::uint64_t>& dims) {
    return (name.starts_with("encoder.") || name.starts_with("projector.")) && name.ends_with(".weight") && dims.size() == 2 && dims[0] % 32 == 0 &&
           name.find("rel_pos_emb") == std::string::npos;
}

struct Replacement {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::vector<float> values;
};

// The imported pack's tensors rewritten: its f16 matrices as `kind` stores them, `skip` left out,
// `replace` stored in place of its namesake.
fs::path rewritten_pack(const fs::path& path, Kind kind, const std::string& skip = "", const std::optional<Replacement>& replace = {}) {
    auto source = ggml_runtime::open_runtime_source(imported().pack);
    auto index = ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    EXPECT_TRUE(source && index && reader);
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    payloads.reserve(index->tensors().size());
    for (const auto& t : index->tensors()) {
        if (t.name == skip) continue;
        auto values = ggml_runtime::read_gguf_tensor_values(*reader, t.name, t.dims);
        EXPECT_TRUE(values) << t.name;
        const bool replaced = replace && replace->name == t.name;
        const auto& dims = replaced ? replace->dims : t.dims;
        if (replaced) *values = replace->values;
        auto type = static_cast<GgufPackTensorType>(t.ggml_type);
        std::vector<unsigned char> bytes;
        if (type == GgufPackTensorType::F16 && kind == Kind::Q8_0 && quantized(t.name, t.dims)) {
            type = GgufPackTensorType::Q8_0;
            bytes = *ggml_runtime::quantize_to_new_bytes(type, dims, *values);
        } else if (type == GgufPackTensorType::F16 && kind != Kind::F32) {
            for (float v : *values) {
                const std::uint16_t h = ggml_runtime::float_to_half(v);
                bytes.push_back(static_cast<unsigned char>(h & 0xFF));
                bytes.push_back(static_cast<unsigned char>(h >> 8));
            }
        } else {
            type = GgufPackTensorType::F32;
            const auto* raw = reinterpret_cast<const unsigned char*>(values->data());
            bytes.assign(raw, raw + 4 * values->size());
        }
        payloads.push_back(std::move(bytes));
        tensors.push_back({t.name, dims, payloads.back(), type});
    }
    ggml_runtime::PackMetadataMap metadata;
    metadata["general.architecture"].v = std::string("vestral-granite-speech-test");
    auto ok = ggml_runtime::write_gguf_pack(path, metadata, tensors);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().to_string());
    return path;
}

struct Runtimes {
    ggml_runtime::RuntimeSource source;
    GraniteSpeechAudioEncoder audio;
};

std::expected<std::unique_ptr<Runtimes>, GraniteSpeechAudioError> open_runtimes(const fs::path& pack) {
    auto source = ggml_runtime::open_runtime_source(pack);
    EXPECT_TRUE(source);
    auto audio = build_granite_speech_audio_encoder(*source, imported().encoder, imported().projector, ggml_runtime::GraphBackendKind::Cpu);
    if (!audio) return std::unexpected(audio.error());
    return std::make_unique<Runtimes>(Runtimes{std::move(*source), std::move(*audio)});
}

// One runtime pair per kind for the program's lifetime.
GraniteSpeechAudioEncoder& runtimes(Kind kind) {
    static testing::TempDir dir;
    static std::map<Kind, std::unique_ptr<Runtimes>> made;
    auto& slot = made[kind];
    if (!slot) {
        auto opened = open_runtimes(rewritten_pack(dir / (std::string(kind_name(kind)) + ".gguf"), kind));
        EXPECT_TRUE(opened) << opened.error().message;
        slot = std::move(*opened);
    }
    return slot->audio;
}

bool ready() {
    if (checkpoint().path.empty()) {
        if (!checkpoint().ready) std::cout << "torch is not installed\n";
        return false;
    }
    return true;
}

class GraniteSpeechAudio : public ::testing::TestWithParam<Kind> {};

TEST_P(GraniteSpeechAudio, EncoderLayersMatchTheReference) {
    if (!ready()) GTEST_SKIP();
    for (std::uint64_t t : kFrames) {
        const auto features = golden(fmt::format("features.{}", t));
        auto out = run_granite_speech_encoder(*runtimes(GetParam()).encoder, imported().encoder, features, t, true);
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->frames, t);
        const std::string prefix = fmt::format("{}.{}.", reference_kind(GetParam()), t);
        EXPECT_LT(relative_to_largest(out->mid_tap, golden(prefix + "layer.0")), tolerance(GetParam())) << t;
        EXPECT_LT(relative_to_largest(out->encoder_out, golden(prefix + "encoder")), tolerance(GetParam())) << t;
    }
}

TEST_P(GraniteSpeechAudio, ProjectorAndWholeChainMatchTheReference) {
    if (!ready()) GTEST_SKIP();
    auto& audio = runtimes(GetParam());
    for (std::uint64_t t : kFrames) {
        const std::string prefix = fmt::format("{}.{}.", reference_kind(GetParam()), t);
        auto projected = run_granite_projector(*audio.projector, imported().projector, golden(prefix + "encoder"), t);
        ASSERT_TRUE(projected) << projected.error().to_string();
        EXPECT_EQ(projected->rows, (t + 3) / 4 * 2);
        EXPECT_EQ(projected->cols, 8u);
        EXPECT_LT(relative_to_largest(projected->values, golden(prefix + "projected")), tolerance(GetParam())) << t;
        auto chained = encode_granite_speech_features(audio, golden(fmt::format("features.{}", t)), t);
        ASSERT_TRUE(chained) << chained.error().message;
        EXPECT_LT(relative_to_largest(chained->values, golden(prefix + "projected")), tolerance(GetParam())) << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Storage, GraniteSpeechAudio, ::testing::Values(Kind::F32, Kind::F16, Kind::Q8_0),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

// Each window's rows depend on its own frames only, and on no order inside it.
// The CTC residual follows the last layer of the first half: the eighth of the released sixteen.
TEST(GraniteSpeechEncoderGraph, TheCtcResidualFollowsTheFirstHalf) {
    const std::pair<std::uint64_t, std::optional<std::uint64_t>> rows[] = {{1, std::nullopt}, {2, 0}, {3, 0}, {10, 4}, {16, 7}};
    for (const auto& [layers, ctc] : rows) EXPECT_EQ(granite_ctc_residual_layer(layers), ctc) << layers;
}

TEST(GraniteSpeechProjector, WindowsAreIndependentAndOrderFree) {
    if (!ready()) GTEST_SKIP();
    auto& audio = runtimes(Kind::F32);
    const auto& m = imported().projector;
    const std::uint64_t h = m.encoder_hidden_size, t = 401;
    std::vector<float> frames = golden("f16.401.encoder");
    auto base = run_granite_projector(*audio.projector, m, frames, t);
    ASSERT_TRUE(base);
    // Window 1 (frames 4-7) reversed, window 2 (frames 8-11) replaced.
    for (std::uint64_t f = 0; f < 2; ++f) std::swap_ranges(frames.begin() + (4 + f) * h, frames.begin() + (5 + f) * h, frames.begin() + (7 - f) * h);
    for (std::uint64_t i = 8 * h; i < 12 * h; ++i) frames[i] = 0.5f * frames[i] + 1.0f;
    auto changed = run_granite_projector(*audio.projector, m, frames, t);
    ASSERT_TRUE(changed);
    const std::uint64_t cols = base->cols, row = 2 * cols;
    auto rows = [&](const std::vector<float>& v, std::uint64_t window) { return std::vector<float>(v.begin() + window * row, v.begin() + (window + 1) * row); };
    for (std::uint64_t w = 0; w < base->rows / 2; ++w) {
        const double d = relative_to_largest(rows(changed->values, w), rows(base->values, w));
        if (w == 2) EXPECT_GT(d, 1e-2);
        else EXPECT_LT(d, 1e-5) << w;
    }
}

// Three queries a window of 15: 100 frames give 7 windows, the last with 5 zero frames.
TEST(GraniteSpeechProjector, WindowsOfFifteenWithThreeQueries) {
    if (!ready()) GTEST_SKIP();
    testing::TempDir dir;
    const auto pack = rewritten_pack(dir / "ws15.gguf", Kind::F32, "", Replacement{"projector.query", {1, 3, 32}, golden("ws15.query")});
    auto source = ggml_runtime::open_runtime_source(pack);
    ASSERT_TRUE(source);
    auto m = imported().projector;
    m.window_size = 15, m.downsample_rate = 5;
    auto runtime = build_granite_projector_runtime(*source, m, ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    auto projected = run_granite_projector(**runtime, m, golden("ws15.input"), 100);
    ASSERT_TRUE(projected) << projected.error().to_string();
    EXPECT_EQ(projected->rows, 21u);
    EXPECT_LT(relative_to_largest(projected->values, golden("ws15.projected")), 1e-4);
}

TEST(GraniteSpeechAudioEncoder, SamplesGoThroughTheLogMelFrontEnd) {
    if (!ready()) GTEST_SKIP();
    auto& audio = runtimes(Kind::F32);
    std::vector<float> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.07f * float(i)) + 0.01f * std::sin(1.3f * float(i));
    auto features = granite_logmel(audio.frontend, samples);
    ASSERT_TRUE(features);
    auto from_samples = encode_granite_speech_pcm(audio, samples);
    auto from_features = encode_granite_speech_features(audio, features->values, features->rows);
    ASSERT_TRUE(from_samples && from_features);
    EXPECT_EQ(from_samples->rows, (features->rows + 3) / 4 * 2);
    EXPECT_EQ(from_samples->values, from_features->values);
    EXPECT_FALSE(encode_granite_speech_pcm(audio, {}).has_value());
}

TEST(GraniteSpeechAudioEncoder, RefusesWrongInputsAndStaysUsable) {
    if (!ready()) GTEST_SKIP();
    auto& audio = runtimes(Kind::F32);
    const auto features = golden("features.5");
    auto encoder = [&](std::span<const float> v, std::uint64_t t) {
        auto r = run_granite_speech_encoder(*audio.encoder, audio.encoder_metadata, v, t, false);
        return r ? std::string("ran") : r.error().to_string();
    };
    auto projector = [&](std::span<const float> v, std::uint64_t t) {
        auto r = run_granite_projector(*audio.projector, audio.projector_metadata, v, t);
        return r ? std::string("ran") : r.error().to_string();
    };
    EXPECT_EQ(encoder(std::span(features).first(799), 5), "granite-speech encoder shape error: features has 799 values, expected 5x160");
    EXPECT_EQ(encoder({}, 0), "granite-speech encoder shape error: frames_in must be > 0");
    EXPECT_EQ(projector(std::span(features).first(100), 4), "granite-speech projector shape error: encoder_out has 100 values, expected 4x32");
    EXPECT_TRUE(projector({}, 0).starts_with("granite-speech projector GGML backend failed at input_alloc: ")) << projector({}, 0);
    auto again = run_granite_speech_encoder(*audio.encoder, audio.encoder_metadata, features, 5, false);
    ASSERT_TRUE(again);
    EXPECT_LT(relative_to_largest(again->encoder_out, golden("f16.5.encoder")), 1e-4);
}

TEST(GraniteSpeechAudioEncoder, NamesTheMissingTensor) {
    if (!ready()) GTEST_SKIP();
    testing::TempDir dir;
    const std::pair<const char*, const char*> cases[] = {
        {"encoder.layers.0.conv.batch_norm.running_mean",
         "granite-speech encoder weight 'encoder.layers.0.conv.batch_norm.running_mean' could not be read: "},
        {"projector.query", "granite-speech projector weight 'projector.query' could not be read: "},
        {"encoder.layers.1.conv.up_conv.bias", "granite-speech encoder missing weight tensor 'encoder.layers.1.conv.up_conv.bias'"},
        {"projector.qf.0.crossattention.output.LayerNorm.bias",
         "granite-speech projector missing weight tensor 'projector.qf.0.crossattention.output.LayerNorm.bias'"},
        {"projector.linear.bias", "granite-speech projector missing weight tensor 'projector.linear.bias'"},
    };
    for (auto [skip, text] : cases) {
        auto opened = open_runtimes(rewritten_pack(dir / (std::string(skip) + ".gguf"), Kind::F32, skip));
        std::string message;
        if (!opened) message = opened.error().message;
        else {
            auto encoded = encode_granite_speech_features((*opened)->audio, golden("features.4"), 4);
            message = encoded ? "ran" : encoded.error().message;
        }
        EXPECT_TRUE(message.starts_with(text)) << message;
    }
}

TEST(GraniteSpeechAudioEncoder, QuotesTheBuildsHostBytes) {
    GraniteSpeechEncoderMetadata e;
    e.num_layers = 24, e.hidden_dim = 1024, e.conv_expansion_factor = 2;
    auto quote = quote_granite_encoder_handles(e);
    ASSERT_TRUE(quote);
    // 24 handle pairs of two tensor handles; what is left beside the 425,984 folding bytes is 48 upload descriptors.
    EXPECT_EQ(quote->retained_handle_bytes, 24 * 2 * sizeof(ggml_tensor*));
    const std::uint64_t descriptors = quote->construction_peak_bytes - quote->retained_handle_bytes - 425984;
    EXPECT_GT(descriptors, 0u);
    EXPECT_EQ(descriptors % 48, 0u);
    e.hidden_dim = std::uint64_t{1} << 62;
    EXPECT_EQ(quote_granite_encoder_handles(e).error(), "granite encoder BN construction quote overflowed");
    GraniteSpeechProjectorMetadata p;
    p.window_size = 15, p.downsample_rate = 5, p.encoder_hidden_size = 1024;
    EXPECT_EQ(quote_granite_projector_query(p), (std::pair<std::uint64_t, std::uint64_t>{12288, 0}));
    p.encoder_hidden_size = std::uint64_t{1} << 61;
    EXPECT_EQ(quote_granite_projector_query(p).error(), "granite projector query quote overflowed");
}

}  // namespace
}  // namespace vestral::models::granite_speech
