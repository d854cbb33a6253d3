// The conformer encoder against the torch reference, state by state, and the requests it refuses.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <unistd.h>

#include "common/env.h"
#include "encoder_fixture.h"
#include "test_support.h"

namespace vestral::models::cohere {
namespace {

using namespace testing;

// One runtime serves the 1, 9 and 100 frame inputs in turn, so anything a run left behind would
// show in the next one's states.
TEST(CohereEncoder, RowsFollowTheReferenceBlockByBlock) {
    EncoderUnderTest e;
    build_encoder(e, false);
    ASSERT_TRUE(e.runtime);
    for (std::uint64_t frames : kEncoderFrameCounts) {
        const std::string t = std::to_string(frames);
        CohereEncoderTaps taps;
        auto rows = run_cohere_encoder(*e.runtime, mel_features(frames), &taps);
        ASSERT_TRUE(rows) << rows.error().to_string();
        // Eight input frames make one row, rounded up: 1 frame gives 1 row, 9 give 2 and 100 give
        // 13.
        EXPECT_EQ(rows->rows, (frames + 7) / 8);
        EXPECT_EQ(rows->width, kTinyHparams.decoder_d_model);
        // Checked before the loop, which runs over the tapped states: a shorter list would compare
        // fewer of them and still pass.
        ASSERT_EQ(taps.states.size(), kTinyHparams.encoder_n_layers + 1);
        for (std::size_t k = 0; k < taps.states.size(); ++k) {
            EXPECT_LE(relative_to_largest(taps.states[k], encoder_goldens()["state." + t + "." + std::to_string(k)].values), 1e-4)
                << "T " << frames << " state " << k;
        }
        EXPECT_LE(relative_to_largest(rows->values, encoder_goldens()["out." + t].values), 1e-4) << "T " << frames;
    }
}

// The fixture rounds the weights to f16 before it picks a storage type, so both packs hold the
// same values. The wider bound, 2e-3 against 1e-4, leaves room for arithmetic on f16 matrices, not
// for digits lost in storing them.
TEST(CohereEncoder, AnF16PackStaysWithinHalfPrecisionOfTheReference) {
    EncoderUnderTest e;
    build_encoder(e, true);
    ASSERT_TRUE(e.runtime);
    for (std::uint64_t frames : kEncoderFrameCounts) {
        auto rows = run_cohere_encoder(*e.runtime, mel_features(frames));
        ASSERT_TRUE(rows) << rows.error().to_string();
        EXPECT_LE(relative_to_largest(rows->values, encoder_goldens()["out." + std::to_string(frames)].values), 2e-3) << "T " << frames;
    }
}

// A view of a loaded tensor only reshapes it: a projection listed [rows, cols] would multiply
// transposed, so the encoder refuses it instead.
TEST(CohereEncoder, AProjectionListedRowsFirstIsRefused) {
    EncoderUnderTest e;
    build_encoder(e, false);
    ASSERT_TRUE(e.weights);
    CohereEncoderWeights weights = *e.weights;
    // Only the layout flag changes. The dims stay as they were bound, so the message still shows
    // [48, 32] and the refusal cannot come from a wrong size.
    weights.proj_weight.row_major = false;
    // The setting inside build_encoder ended when it returned, and this test builds a second
    // runtime of its own.
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    auto refused = build_cohere_encoder_runtime(weights, kTinyHparams, *e.pack->source(), ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "cohere-transcribe encoder tensor 'enc.proj.weight' has invalid shape [48, 32]: "
                                           "fully-loaded encoder mode requires ggml [cols, rows] matrix layout");
}

TEST(CohereEncoder, RefusedFeaturesLeaveTheRuntimeUsable) {
    EncoderUnderTest e;
    build_encoder(e, false);
    ASSERT_TRUE(e.runtime);
    const CohereEncoderFeatures nine = mel_features(9);
    // Features hold a span, not a copy, so these vectors must outlive the cases below. `wide` has
    // the full 80 * 9 values, which leaves the mel count as its only fault.
    const std::vector<float> wide(80 * 9, 0.5f), infinite_one = [&] {
        std::vector<float> v(nine.values.begin(), nine.values.end());
        // With 16 mels a frame, index 17 lies in the second frame, so checking the first frame
        // alone would miss it.
        v[17] = std::numeric_limits<float>::infinity();
        return v;
    }();
    // The order of the checks matters too. Zero frames with an empty buffer has a matching length
    // (0 * 16) and needs its own check. The fourth case passes 128 values where 144 are due and
    // still contains the infinity at 17, so the length must be refused before the values are
    // scanned.
    const std::pair<CohereEncoderFeatures, const char*> cases[] = {
        {{wide, 9, 80}, "expected n_mels=16, got 80"},
        {{{}, 0, 16}, "expected at least one frame"},
        {{nine.values.first(nine.values.size() - 1), 9, 16}, "feature buffer length does not match n_frames * n_mels"},
        {{std::span<const float>(infinite_one).first(16 * 8), 9, 16}, "feature buffer length does not match n_frames * n_mels"},
        {{infinite_one, 9, 16}, "feature buffer contains non-finite values"},
    };
    for (const auto& [features, text] : cases) {
        auto refused = run_cohere_encoder(*e.runtime, features);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().to_string(), std::string("cohere-transcribe encoder features are invalid: ") + text);
    }
    // The same runtime, after five refusals, must still meet the bound of an undisturbed run.
    auto rows = run_cohere_encoder(*e.runtime, nine);
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_LE(relative_to_largest(rows->values, encoder_goldens()["out.9"].values), 1e-4);
}

TEST(CohereEncoder, KernelsOfTheWrongRankAreRefusedByLabel) {
    EncoderUnderTest e;
    build_encoder(e, false);
    ASSERT_TRUE(e.weights);
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    struct Case {
        void (*edit)(CohereEncoderWeights&);
        const char* text;
    };
    // The edits touch only the listed dims, never the pack. The label names the kind of kernel and
    // carries no layer number, even though layer 1 is the one edited.
    const Case cases[] = {
        {[](CohereEncoderWeights& w) { w.layers[1].conv_dw_weight.dims = {9, 1, 32, 1}; },
         "cohere-transcribe encoder tensor 'enc_conv_dw_weight' has invalid shape [9, 1, 32, 1]: expected rank-2 or rank-3 tensor"},
        {[](CohereEncoderWeights& w) { w.pre_conv2.weight.dims = {9, 256}; },
         "cohere-transcribe encoder tensor 'enc_pre_conv2_weight' has invalid shape [9, 256]: expected rank-4 tensor"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, or the first edit would still be there to cause the second
        // refusal.
        CohereEncoderWeights weights = *e.weights;
        c.edit(weights);
        auto refused = build_cohere_encoder_runtime(weights, kTinyHparams, *e.pack->source(), ggml_runtime::GraphBackendKind::Cpu);
        ASSERT_FALSE(refused) << c.text;
        EXPECT_EQ(refused.error().to_string(), c.text);
    }
}

TEST(CohereEncoder, DebugSwitchPrintsTheStagesAndKeepsTheRows) {
    EncoderUnderTest e;
    build_encoder(e, false);
    ASSERT_TRUE(e.runtime);
    // Set after the runtime is built, so the switch has to take effect when the encoder runs.
    set_env_overlay("VESTRAL_COHERE_DEBUG_ENCODER", "");
    ::testing::internal::CaptureStderr();
    auto rows = run_cohere_encoder(*e.runtime, mel_features(9));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Cleared before the assertions, because a failed ASSERT returns at once and would leave the
    // switch on for later tests in this process.
    set_env_overlay("VESTRAL_COHERE_DEBUG_ENCODER", std::nullopt);
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_LE(relative_to_largest(rows->values, encoder_goldens()["out.9"].values), 1e-4);
    std::size_t at = 0;
    for (const char* stage : {"pre_subsample_out", "pre_proj", "L0_ff1", "L0_attn", "L0_conv_glu", "L0_conv_dw_act", "L0_conv", "L0_ff2"}) {
        // Each search starts past the previous match, so the stages must appear in this order. The
        // colon after the name keeps "L0_conv" from matching "L0_conv_glu". Nine input frames give
        // the frames=2.
        const std::size_t found = printed.find(std::string("vestral cohere encoder ") + stage + ": frames=2 hidden=32 first8=[", at);
        ASSERT_NE(found, std::string::npos) << stage << "\n" << printed;
        at = found + 1;
    }
}

TEST(CohereEncoderGoldens, ScriptReproducesTheCommittedFile) {
    if (!vestral::testing::python_modules_installed({"torch"})) GTEST_SKIP() << "torch is not installed";
    // The process id keeps test programs running at the same time out of each other's output.
    const std::filesystem::path out = std::filesystem::temp_directory_path() / ("vestral-cohere-encoder-" + std::to_string(getpid()));
    const std::string script = std::string(VESTRAL_TEST_SOURCE_DIR) + "/make_encoder.py";
    // A single thread keeps the order of torch's floating-point sums from depending on the
    // machine's core count.
    ASSERT_EQ(std::system(("OMP_NUM_THREADS=1 /usr/bin/python3 " + script + " --out " + out.string()).c_str()), 0);
    const nn::test::Goldens fresh((out / "encoder.bin").string());
    // Equal counts together with the lookup of every committed name catch an entry that only one
    // of the two files has.
    ASSERT_EQ(fresh.all().size(), encoder_goldens().all().size());
    for (const auto& [name, tensor] : encoder_goldens().all()) {
        EXPECT_EQ(fresh[name].dims, tensor.dims) << name;
        nn::test::expect_close(fresh[name].values, tensor.values, 1e-6, name);
    }
    std::filesystem::remove_all(out);
}

}  // namespace
}  // namespace vestral::models::cohere
