// The audio encoder graph against an independent float64 torch reference, layer by layer, with
// matrices stored f32 and f16, flash attention on and off; and the refusals made before any graph work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "../nn/nn_fixture.h"
#include "common/half_float.h"
#include "ggml_runtime/runner_options.h"
#include "models/qwen/audio_encoder.h"
#include "packs/gguf_write.h"
#include "packs/tensor_reader_open.h"
#include "test_support.h"

namespace vestral::models::qwen {
namespace {

using nn::test::Goldens;
using nn::test::GoldenTensor;

// The first three values are 32 mel bins, 2 layers and a d_model of 32; the last is the output
// width, 24. They have to match the weights that make_audio_encoder.py writes, because the loader
// checks tensor shapes against this config.
constexpr QwenAudioEncoderConfig kConfig{32, 2, 32, 4, 24};

// Worst difference relative to the largest reference value.
void expect_within(const std::vector<float>& actual, const std::vector<float>& expected, double tolerance, const std::string& what) {
    // Guards the indexing of actual in the loop. A fatal failure leaves only this helper, so the
    // calling test goes on with its next comparison.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    double largest = 0, worst = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        largest = std::max(largest, std::abs(double(expected[i])));
        worst = std::max(worst, std::abs(double(actual[i]) - double(expected[i])));
    }
    // The limit grows with the reference: at a tolerance of 1e-4 and a largest value of 50, a
    // difference of 0.005 still passes. A reference of zeros leaves no room for any difference.
    EXPECT_LE(worst, tolerance * largest) << what << ": worst " << worst << " of largest " << largest;
}

// Members are destroyed in reverse order, so the source goes before the temporary folder that
// holds its file. Keep dir first.
struct Pack {
    testing::TempDir dir;
    // Optional because it can only be filled once write_pack has written the file to open.
    std::optional<ggml_runtime::RuntimeSource> source;
    QwenAudioEncoderWeights weights;
};

// The reference's weights as a pack: matrices in `storage`, everything else f32.
void write_pack(Pack& pack, const Goldens& g, bool half) {
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    payloads.reserve(g.all().size());
    for (const auto& [key, t] : g.all()) {
        // The reference file also holds the mel inputs and the expected states; only keys starting
        // with "w." are weights.
        if (!key.starts_with("w.")) continue;
        // Only rank-2 tensors are narrowed. Convolution kernels and vectors stay f32 in the f16
        // run too.
        const bool f16 = half && t.dims.size() == 2;
        std::vector<unsigned char> bytes;
        for (float v : t.values) {
            if (f16) {
                const std::uint16_t h = ggml_runtime::float_to_half(v);
                // Low byte first, the order in which the pack stores its halves: 1.0 is 0x3C00 and
                // is written as 00 3C.
                bytes.push_back(static_cast<unsigned char>(h & 0xFF));
                bytes.push_back(static_cast<unsigned char>(h >> 8));
            } else {
                const auto* raw = reinterpret_cast<const unsigned char*>(&v);
                bytes.insert(bytes.end(), raw, raw + 4);
            }
        }
        payloads.push_back(std::move(bytes));
        // Dropping the two characters of "w." leaves the tensor name that the loader looks up. The
        // dimensions are passed on in the order they have in the reference file, innermost first.
        tensors.push_back({key.substr(2), std::vector<std::uint64_t>(t.dims.begin(), t.dims.end()), payloads.back(),
                           f16 ? ggml_runtime::GgufPackTensorType::F16 : ggml_runtime::GgufPackTensorType::F32});
    }
    ggml_runtime::PackMetadataMap metadata;
    metadata["general.architecture"].v = std::string("qwen3-asr");
    const auto path = pack.dir.path() / "audio.gguf";
    auto written = ggml_runtime::write_gguf_pack(path, metadata, tensors);
    ASSERT_TRUE(written) << written.error().to_string();
    auto source = ggml_runtime::open_runtime_source(path);
    ASSERT_TRUE(source);
    // The source moves to its final place before the reader is opened on it, so the reader never
    // refers to a local object that is then moved away.
    pack.source.emplace(std::move(*source));
    auto reader = ggml_runtime::open_gguf_tensor_reader(*pack.source);
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto weights = load_qwen_audio_encoder_weights(*reader, kConfig);
    ASSERT_TRUE(weights) << weights.error().to_string();
    pack.weights = std::move(*weights);
}

// The reference lists the innermost dimension first, so dims[0] is the frame count and dims[1] the
// number of mel bins, while QwenLogMel takes the bins before the frames. In the values, the frames
// of one bin lie next to each other.
QwenLogMel features(const GoldenTensor& mel) {
    return {mel.values, static_cast<std::size_t>(mel.dims[1]), static_cast<std::size_t>(mel.dims[0])};
}

TEST(QwenAudioEncoder, MatchesTheTorchReferenceLayerByLayer) {
    // Without torch there is no reference to compare with, so the test is skipped and not failed.
    if (!vestral::testing::python_modules_installed({"torch"})) GTEST_SKIP() << "torch is not installed";
    testing::TempDir dir;
    const std::string file = (dir.path() / "audio_encoder.bin").string();
    // The reference is computed afresh for each run of the test and disappears with its folder.
    // One OpenMP thread keeps torch from spreading the work over the cores.
    const std::string command = "OMP_NUM_THREADS=1 /usr/bin/python3 " + std::string(VESTRAL_TEST_SOURCE_DIR) + "/make_audio_encoder.py " + file;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const Goldens g(file);

    struct Run {
        const char* storage;
        bool flash;
        double tolerance;
    };
    // Both f32 runs are compared with the same reference values, so the flash and the composed
    // attention must agree with torch separately. The f16 run has a reference of its own and a
    // limit twenty times wider.
    for (const Run run : {Run{"f32", true, 1e-4}, Run{"f32", false, 1e-4}, Run{"f16", true, 2e-3}}) {
        Pack pack;
        write_pack(pack, g, std::string(run.storage) == "f16");
        auto runner = init_qwen_audio_encoder_runner(*pack.source, ggml_runtime::GraphBackendKind::Cpu, run.flash);
        ASSERT_TRUE(runner) << runner.error().to_string();
        // 1 frame: one window, 13 rows; 101 frames: a second window of one real frame and 99 zeros.
        for (const auto& [frames, rows] : {std::pair{1, 13u}, std::pair{101, 26u}}) {
            const std::string ref = std::string("ref.") + run.storage + "." + std::to_string(frames);
            SCOPED_TRACE(ref + (run.flash ? " flash" : " composed"));
            QwenAudioEncoderTaps taps;
            auto out = run_qwen_audio_encoder(*runner, pack.weights, kConfig, features(g["mel." + std::to_string(frames)]), &taps);
            ASSERT_TRUE(out) << out.error().to_string();
            // A window of 100 frames is reduced eightfold with rounding up: 100 / 8 is 12.5, so 13
            // rows. With 101 frames there are two windows and 26 rows; the padding of the second
            // is not cut from the output.
            EXPECT_EQ(out->rows, rows);
            // Two layers give three states, one more than the layer count. The check is fatal so
            // that the loop below asks only for states the reference has.
            ASSERT_EQ(taps.states.size(), kConfig.n_layers + 1);
            for (std::size_t i = 0; i < taps.states.size(); ++i) {
                expect_within(taps.states[i], g[ref + ".state" + std::to_string(i)].values, run.tolerance, "state " + std::to_string(i));
            }
            expect_within(out->values, g[ref + ".out"].values, run.tolerance, "output");
        }
        if (!run.flash) continue;
        // The profile switch is read at every run: "Yes" writes one line, "2" is not an on word.
        for (const auto& [value, lines] : {std::pair{"Yes", 1}, std::pair{"2", 0}}) {
            ::setenv("VESTRAL_QWEN_ENCODER_PROFILE", value, 1);
            ::testing::internal::CaptureStderr();
            // Runs without taps, unlike the calls above, so the run without that optional argument
            // is covered too.
            auto out = run_qwen_audio_encoder(*runner, pack.weights, kConfig, features(g["mel.1"]));
            const std::string err = ::testing::internal::GetCapturedStderr();
            ::unsetenv("VESTRAL_QWEN_ENCODER_PROFILE");
            // Checked only after the capture has ended and the variable has been unset, so a
            // failure here cannot leave either in place for later tests.
            ASSERT_TRUE(out);
            int found = 0;
            // The first search demands the start of the line with its 13 rows, the later ones only
            // the tag. A second profile line of whatever content is therefore counted and breaks
            // the expected number.
            for (std::size_t at = err.find("vestral_qwen_encoder_profile: rows=13 setup_us="); at != std::string::npos;
                 at = err.find("vestral_qwen_encoder_profile:", at + 1)) {
                ++found;
            }
            EXPECT_EQ(found, lines) << value << ": " << err;
        }
    }
}

TEST(QwenAudioEncoder, FlashAttentionIsOnOnlyWhenTheDisableSwitchIsAbsent) {
    constexpr const char* kSwitch = "VESTRAL_QWEN_GGML_DISABLE_AUDIO_ENCODER_FLASH_ATTN";
    ::unsetenv(kSwitch);
    EXPECT_TRUE(qwen_audio_encoder_flash_from_env());
    // The value is not interpreted: an empty string, "0" and "false" disable flash attention just
    // as "1" does. The profile switch above differs, since there the word decides.
    for (const char* value : {"", "0", "false", "1"}) {
        ::setenv(kSwitch, value, 1);
        EXPECT_FALSE(qwen_audio_encoder_flash_from_env()) << "'" << value << "'";
    }
    ::unsetenv(kSwitch);
}

// The encoder stage takes the encoder's thread share unless the environment or the job fixed the count.
TEST(QwenAudioEncoder, TheStageThreadCountIsTheEncodersShareUnlessFixed) {
    using ggml_runtime::GraphBackendKind;
    {
        // Unset for this block, so that a value from the developer's shell cannot decide the
        // result.
        const vestral::testing::ScopedEnv unset("VESTRAL_GGML_CPU_THREADS", std::nullopt);
        EXPECT_EQ(qwen3_asr_encoder_runner_options(GraphBackendKind::Cpu).cpu_threads, ggml_runtime::env_ggml_cpu_threads(GraphBackendKind::Cpu, ggml_runtime::CpuThreadShare::Wide));
        // While this guard lives the job's count of 1 wins over the encoder's share. The block
        // ends it before the environment case below, which must see only the variable.
        const ggml_runtime::JobCpuThreadsGuard job(1);
        EXPECT_EQ(qwen3_asr_encoder_runner_options(GraphBackendKind::Cpu).cpu_threads, 1u);
    }
    const vestral::testing::ScopedEnv fixed("VESTRAL_GGML_CPU_THREADS", "3");
    EXPECT_EQ(qwen3_asr_encoder_runner_options(GraphBackendKind::Cpu).cpu_threads, 3u);
}

// Every case fails before the runner is touched, so none is built.
TEST(QwenAudioEncoder, RefusesBadFeaturesBeforeAnyGraphWork) {
    QwenAudioEncoderRunner runner;
    const QwenAudioEncoderWeights weights;
    std::vector<float> ok(32 * 3, 0.5f);
    std::vector<float> nan = ok;
    // A single bad value among 96, neither first nor last, so a check that looks at the ends alone
    // would miss it.
    nan[17] = std::numeric_limits<float>::quiet_NaN();
    // Each row breaks one condition and keeps the others valid, so the text shows which check
    // answered. The first row, for example, has 80 * 3 values for 80 bins and 3 frames, consistent
    // in itself, and disagrees only with the 128 bins of its config.
    struct Case {
        const char* name;
        QwenLogMel features;
        QwenAudioEncoderConfig config;
        std::string text;
    } cases[] = {
        {"other mel count", {std::vector<float>(80 * 3), 80, 3}, {128, 2, 32, 4, 24}, "n_mels mismatch: got 80, expected 128"},
        {"no frames", {{}, 32, 0}, kConfig, "mel frame count must be > 0"},
        {"one value short", {std::vector<float>(32 * 3 - 1), 32, 3}, kConfig, "mel value count mismatch: got 95, expected 96"},
        {"a NaN", {nan, 32, 3}, kConfig, "mel features contain non-finite values"},
        {"odd width", {ok, 32, 3}, {32, 2, 31, 1, 24}, "audio positional embedding requires even d_model > 0, got 31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = run_qwen_audio_encoder(runner, weights, c.config, c.features);
        ASSERT_FALSE(out);
        // Searched for as a part of the message, so a prefix added around the reason does not fail
        // the test.
        EXPECT_NE(out.error().to_string().find(c.text), std::string::npos) << out.error().to_string();
    }
}

}  // namespace
}  // namespace vestral::models::qwen
