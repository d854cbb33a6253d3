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
#include <limits>
#include <random>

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
        auto frames = run_moss_td_encoder_window(**runtime, reference["mel"].values, 1500, &states);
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

        // A short mel, and head counts that do not divide the width of 32.
        const std::span<const float> mel = reference["mel"].values;
        struct Refusal {
            std::size_t mel_values;
            std::uint64_t heads;
            std::string text;
        };
        const Refusal refusals[] = {{100, 4, "moss-transcribe-diarize encoder mel input length 100 does not match expected 240000 for 80 mels x 3000 frames"},
                                    {mel.size(), 0, "moss-transcribe-diarize encoder graph execution failed: d_model 32 is not a multiple of n_heads 0"},
                                    {mel.size(), 7, "moss-transcribe-diarize encoder graph execution failed: d_model 32 is not a multiple of n_heads 7"}};
        const std::uint64_t heads = (*runtime)->metadata.encoder.n_heads;
        for (const Refusal& r : refusals) {
            (*runtime)->metadata.encoder.n_heads = r.heads;
            auto refused = run_moss_td_encoder_window(**runtime, mel.first(r.mel_values), 1500);
            ASSERT_FALSE(refused) << r.text;
            EXPECT_EQ(refused.error().to_string(), r.text);
        }
        (*runtime)->metadata.encoder.n_heads = heads;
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

// On the CPU the adaptor runs on the host over the read-back frames: frames that are not whole
// groups of four, and a NaN among them, are refused; no frames give no rows.
void expect_host_adaptor_refusals(const MossTdAdaptorWeights& adaptor) {
    const std::string prefix = "moss-transcribe-diarize encoder adaptor failed: moss-transcribe-diarize host adaptor input shape is invalid: frame_count=";
    std::vector<float> frames(52 * 32, 0.25f);
    const std::pair<std::size_t, std::string> cases[] = {{51 * 32, "51 encoder_d_model=32 values_len=1632"}, {32 * 4 + 1, "4 encoder_d_model=32 values_len=129"}};
    for (const auto& [values, text] : cases) {
        auto refused = run_moss_td_adaptor(adaptor, std::span<const float>(frames).first(values));
        ASSERT_FALSE(refused) << values;
        EXPECT_EQ(refused.error().to_string(), prefix + text);
    }
    EXPECT_EQ(run_moss_td_adaptor(adaptor, {}).value(), std::vector<float>{});
    frames[40] = std::numeric_limits<float>::quiet_NaN();
    auto nan = run_moss_td_adaptor(adaptor, frames);
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().to_string(), "moss-transcribe-diarize encoder adaptor failed: moss-transcribe-diarize adaptor output contains non-finite values");
}

// The runner's threads split the host adaptor's products and row steps, never a sum: random weights
// large enough for two threads (d 64, merge 4, width 256, 128 rows) give the one-thread rows.
TEST(MossTdEncoder, TheHostAdaptorRowsDoNotDependOnTheThreads) {
    MossTdAdaptorWeights a;
    a.frame_width = 64, a.merge_size = 4, a.input_dim = 256, a.width = 256;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-0.1f, 0.1f);
    auto values = [&](std::size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = value(random);
        return v;
    };
    a.linear1 = values(256 * 256), a.bias1 = values(256), a.linear2 = values(256 * 256), a.bias2 = values(256), a.norm_w = values(256), a.norm_b = values(256);
    const std::vector<float> frames = values(128 * 4 * 64);
    const std::vector<float> one = run_moss_td_adaptor(a, frames).value();
    a.threads = 4;
    EXPECT_EQ(run_moss_td_adaptor(a, frames).value(), one);
}

// Off the CPU the adaptor is built into the window's graph over the loaded weights (on a simulated
// device here); it gives the host form's rows at half-precision products. Kept frames that are not
// whole groups, none at all, an input width other than merge size x d_model, and a non-finite
// output are refused.
TEST(MossTdEncoder, TheAdaptorGraphOnADeviceGivesTheHostRows) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const test::OpenedPack pack(test::imported_pack());
    ASSERT_TRUE(pack.source);
    const nn::test::Goldens reference((test::made_folder().path / "reference.bin").string());
    const MossTdPackMetadata metadata = read_moss_td_pack_metadata(pack.metadata).value();
    const std::vector<float>& mel = reference["mel"].values;
    auto host = build_moss_td_encoder_runtime(metadata, *pack.source, moss_td_encoder_runner_options(ggml_runtime::GraphBackendKind::Cpu, {}));
    ASSERT_TRUE(host) << host.error().to_string();
    EXPECT_FALSE((*host)->adaptor_graph);
    const std::vector<float> host_rows = run_moss_td_adaptor((*host)->adaptor, run_moss_td_encoder_window(**host, mel, 52).value()).value();

    const vestral::testing::ScopedEnv direct("VESTRAL_GGML_USE_SCHEDULER", "0");
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    // The device's backend stays in the building thread's cache: that thread ends before the device.
    ggml_runtime::test::on_own_thread([&] {
        ggml_runtime::GraphRunnerOptions options = moss_td_encoder_runner_options(ggml_runtime::GraphBackendKind::Gpu, {});
        ASSERT_EQ(options.backend_kind, ggml_runtime::GraphBackendKind::Gpu);
        auto graph = build_moss_td_encoder_runtime(metadata, *pack.source, options);
        ASSERT_TRUE(graph) << graph.error().to_string();
        ASSERT_TRUE((*graph)->adaptor_graph);
        auto rows = run_moss_td_encoder_window(**graph, mel, 52);
        ASSERT_TRUE(rows) << rows.error().to_string();
        nn::test::expect_close(*rows, host_rows, 2e-3, "adaptor graph");
        nn::test::expect_close(*rows, reference["adaptor"].values, 2e-3, "adaptor graph against the reference");

        const std::string shape = "moss-transcribe-diarize encoder adaptor failed: moss-transcribe-diarize graph adaptor input shape is invalid: frame_count=";
        std::vector<float> nan_mel = mel;
        nan_mel[1234] = std::numeric_limits<float>::quiet_NaN();
        struct Case {
            std::uint64_t kept, input_dim;
            const std::vector<float>* mel;
            std::string text;
        };
        const Case cases[] = {{51, 128, &mel, shape + "51 encoder_d_model=32 merge_size=4 input_dim=128 llm_dim=32"},
                              {0, 128, &mel, shape + "0 encoder_d_model=32 merge_size=4 input_dim=128 llm_dim=32"},
                              {52, 127, &mel, shape + "52 encoder_d_model=32 merge_size=4 input_dim=127 llm_dim=32"},
                              {52, 128, &nan_mel, "moss-transcribe-diarize encoder graph execution failed: adaptor output contains non-finite values"}};
        for (const Case& c : cases) {
            (*graph)->metadata.adaptor.input_dim = c.input_dim;
            auto refused = run_moss_td_encoder_window(**graph, *c.mel, c.kept);
            ASSERT_FALSE(refused) << c.text;
            EXPECT_EQ(refused.error().to_string(), c.text);
        }
    });
    expect_host_adaptor_refusals((*host)->adaptor);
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
    const std::string frontend = "moss-transcribe-diarize mel frontend failed: Native ASR session failed: Whisper frontend input contains non-finite samples.";
    EXPECT_EQ(refused.error().to_string(), frontend);
    // The request reports the front end's failure as it is, not as the encoder's.
    EXPECT_EQ(refused.error().request_text(), frontend);
}

}  // namespace
}  // namespace vestral::models::moss_td
