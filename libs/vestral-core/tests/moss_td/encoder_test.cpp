// The encoder and adaptor of the imported seeded pack against the torch reference of the same
// weights, on one window whose first second is speech-like.
#include <gtest/gtest.h>

#include "../graph/graph_fixture.h"
#include "../nn/nn_fixture.h"
#include "checkpoint_fixture.h"
#include "models/moss_td/encoder/audio_encoder.h"
#include "models/moss_td/runtime/runner_options.h"
#include "models/moss_td/encoder/audio_rows.h"
#include "simulated_gpu.h"

#include <cmath>
#include <functional>
#include <limits>

namespace vestral::models::moss_td {
namespace {

TEST(MossTdEncoder, EncoderAndAdaptorRowsMatchTheReferenceLayerByLayer) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const nn::test::Goldens reference((test::made_folder().path / "reference.bin").string());
    for (const test::StoredMatrices& s : test::kStoredMatrices) {
        const auto& [quantization, tolerance, stored] = s;
        SCOPED_TRACE(stored);
        const test::OpenedPack pack(test::imported_pack(quantization));
        ASSERT_TRUE(pack.source);
        auto metadata = read_moss_td_pack_metadata(pack.metadata);
        ASSERT_TRUE(metadata) << metadata.error().to_string();
        auto runtime = build_moss_td_encoder_runtime(*metadata, *pack.source, moss_td_encoder_runner_options(ggml_runtime::GraphBackendKind::Cpu, {}));
        ASSERT_TRUE(runtime) << runtime.error().to_string();
        std::vector<std::vector<float>> states;
        auto frames = run_moss_td_encoder_window(**runtime, reference["mel"].values, &states);
        ASSERT_TRUE(frames) << frames.error().to_string();
        // The stack's input rows, then each of the two blocks' output: the second reads the first's.
        ASSERT_EQ(states.size(), 3u);
        for (std::size_t k = 0; k < states.size(); ++k) {
            EXPECT_LE(nn::test::relative_to_largest(states[k], reference[fmt::format("encoder_state{}{}", k, stored)].values), tolerance) << "state " << k;
        }
        EXPECT_LE(nn::test::relative_to_largest(*frames, reference["encoder" + stored].values), tolerance);
        // One second keeps 52 frames: 13 adaptor rows.
        auto rows = run_moss_td_adaptor((*runtime)->adaptor, std::span<const float>(*frames).first(52 * 32));
        ASSERT_TRUE(rows) << rows.error().to_string();
        EXPECT_LE(nn::test::relative_to_largest(*rows, reference["adaptor" + stored].values), tolerance);

        auto short_mel = run_moss_td_encoder_window(**runtime, std::span<const float>(reference["mel"].values).first(100));
        EXPECT_EQ(short_mel.error().to_string(), "moss-transcribe-diarize encoder mel input length 100 does not match expected 240000 for 80 mels x 3000 frames");
    }
}

// 31 s through the log-mel front end: the 375 rows of the full first window, then the 13 rows of
// the second window's one second, each window against the torch rows of its own.
TEST(MossTdEncoder, TheSecondWindowOfALongClipMatchesTheReference) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const nn::test::Goldens reference((test::made_folder().path / "reference.bin").string());
    const test::OpenedPack pack(test::imported_pack());
    ASSERT_TRUE(pack.source);
    auto runtime = build_moss_td_encoder_runtime(read_moss_td_pack_metadata(pack.metadata).value(), *pack.source, moss_td_encoder_runner_options(ggml_runtime::GraphBackendKind::Cpu, {}));
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    const std::vector<float>& clip = reference["clip"].values;
    ASSERT_EQ(clip.size(), 31u * 16000);
    auto rows = run_moss_td_audio_rows(**runtime, clip);
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->rows, 375u + 13u);
    const std::vector<float>& want = reference["clip_rows"].values;
    ASSERT_EQ(rows->values.size(), want.size());
    const std::size_t split = 375 * 32;
    auto part = [split](const std::vector<float>& v, bool second) {
        return second ? std::vector<float>(v.begin() + split, v.end()) : std::vector<float>(v.begin(), v.begin() + split);
    };
    for (bool second : {false, true}) EXPECT_LE(nn::test::relative_to_largest(part(rows->values, second), part(want, second)), 2e-3) << "window " << second;
}

// Frames that are not whole groups of four, and a NaN among them, refused by either form; the graph
// also refuses no frames at all.
void expect_adaptor_refusals(const std::string& form, const std::function<std::expected<std::vector<float>, MossTdEncoderError>(std::span<const float>)>& adaptor) {
    const std::string prefix = "moss-transcribe-diarize encoder adaptor failed: moss-transcribe-diarize " + form + " adaptor input shape is invalid: frame_count=";
    const std::string graph_tail = " encoder_d_model=32 merge_size=4 input_dim=128 llm_dim=32";
    std::vector<float> frames(52 * 32, 0.25f);
    struct Case {
        std::size_t values;
        std::string host, graph;
    };
    const Case cases[] = {{51 * 32, "51 encoder_d_model=32 values_len=1632", "51" + graph_tail}, {32 * 4 + 1, "4 encoder_d_model=32 values_len=129", "4" + graph_tail}};
    for (const Case& c : cases) {
        auto refused = adaptor(std::span<const float>(frames).first(c.values));
        ASSERT_FALSE(refused) << form << " " << c.values;
        EXPECT_EQ(refused.error().to_string(), prefix + (form == "host" ? c.host : c.graph));
    }
    if (form == "graph") {
        EXPECT_EQ(adaptor({}).error().to_string(), prefix + "0" + graph_tail);
    }
    frames[40] = std::numeric_limits<float>::quiet_NaN();
    auto nan = adaptor(frames);
    ASSERT_FALSE(nan) << form;
    EXPECT_EQ(nan.error().to_string(), "moss-transcribe-diarize encoder adaptor failed: moss-transcribe-diarize adaptor output contains non-finite values");
}

// Off the CPU the adaptor is a graph over the loaded weights (on a simulated device here); it
// gives the host form's rows at half-precision products, and both forms refuse broken frames.
TEST(MossTdEncoder, TheAdaptorGraphOnADeviceGivesTheHostRows) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const test::OpenedPack pack(test::imported_pack());
    ASSERT_TRUE(pack.source);
    const nn::test::Goldens reference((test::made_folder().path / "reference.bin").string());
    const MossTdPackMetadata metadata = read_moss_td_pack_metadata(pack.metadata).value();
    const std::span<const float> frames = std::span<const float>(reference["encoder"].values).first(52 * 32);
    auto host = build_moss_td_encoder_runtime(metadata, *pack.source, moss_td_encoder_runner_options(ggml_runtime::GraphBackendKind::Cpu, {}));
    ASSERT_TRUE(host) << host.error().to_string();
    EXPECT_FALSE((*host)->adaptor_graph);

    const vestral::testing::ScopedEnv direct("VESTRAL_GGML_USE_SCHEDULER", "0");
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    // The device's backend stays in the building thread's cache: that thread ends before the device.
    ggml_runtime::test::on_own_thread([&] {
        ggml_runtime::GraphRunnerOptions options = moss_td_encoder_runner_options(ggml_runtime::GraphBackendKind::Gpu, {});
        ASSERT_EQ(options.backend_kind, ggml_runtime::GraphBackendKind::Gpu);
        auto graph = build_moss_td_encoder_runtime(metadata, *pack.source, options);
        ASSERT_TRUE(graph) << graph.error().to_string();
        ASSERT_TRUE((*graph)->adaptor_graph);
        auto rows = run_moss_td_runtime_adaptor(**graph, frames);
        ASSERT_TRUE(rows) << rows.error().to_string();
        nn::test::expect_close(*rows, run_moss_td_adaptor((*host)->adaptor, frames).value(), 2e-3, "adaptor graph");
        nn::test::expect_close(*rows, reference["adaptor"].values, 2e-3, "adaptor graph against the reference");
        expect_adaptor_refusals("graph", [&](std::span<const float> f) { return run_moss_td_runtime_adaptor(**graph, f); });
    });
    expect_adaptor_refusals("host", [&](std::span<const float> f) { return run_moss_td_adaptor((*host)->adaptor, f); });
    EXPECT_EQ(run_moss_td_adaptor((*host)->adaptor, {}).value(), std::vector<float>{});
}

// Windows are independent: 480,001 samples are the 375 rows of the first 30 s, then the one row of
// the last sample on its own.
TEST(MossTdEncoder, SamplesBecomeRowsWindowByWindow) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const test::OpenedPack pack(test::imported_pack());
    ASSERT_TRUE(pack.source);
    auto runtime = build_moss_td_encoder_runtime(read_moss_td_pack_metadata(pack.metadata).value(), *pack.source, moss_td_encoder_runner_options(ggml_runtime::GraphBackendKind::Cpu, {}));
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    std::vector<float> samples(480'001);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i));
    const std::uint64_t width = (*runtime)->adaptor.width;

    auto both = run_moss_td_audio_rows(**runtime, samples);
    ASSERT_TRUE(both) << both.error().to_string();
    auto first = run_moss_td_audio_rows(**runtime, std::span<const float>(samples).first(480'000));
    ASSERT_TRUE(first) << first.error().to_string();
    auto last = run_moss_td_audio_rows(**runtime, std::span<const float>(samples).last(1));
    ASSERT_TRUE(last) << last.error().to_string();
    EXPECT_EQ(first->rows, 375u);
    EXPECT_EQ(last->rows, 1u);
    ASSERT_EQ(both->rows, 376u);
    ASSERT_EQ(both->values.size(), 376 * width);
    EXPECT_EQ(std::vector<float>(both->values.begin(), both->values.begin() + 375 * width), first->values);
    EXPECT_EQ(std::vector<float>(both->values.begin() + 375 * width, both->values.end()), last->values);
    EXPECT_NE(first->values, std::vector<float>(first->values.size(), first->values[0]));

    samples[480'000] = std::numeric_limits<float>::quiet_NaN();
    auto refused = run_moss_td_audio_rows(**runtime, samples);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "moss-transcribe-diarize mel frontend failed: Native ASR session failed: Whisper frontend input contains non-finite samples.");
}

}  // namespace
}  // namespace vestral::models::moss_td
