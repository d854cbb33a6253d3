// The diarize stage of a diarized transcription, on the tiny segmenter and embedder installed in
// a home: it heeds its job's control before its first windows, as it does after each batch, and
// hears NaN and infinite samples as silence.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/paths.h"
#include "diarized_transcription.h"
#include "pack_import/local_path_import.h"
#include "pcm_wav.h"
#include "registry/native_execution_services.h"
#include "test_support.h"
#include "tiny_speaker_packs.h"
#include "transcription_jobs.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;

const fs::path kTests = fs::path(VESTRAL_SOURCE_DIR) / "libs/vestral-core/tests";

// A home holding the tiny segmenter and embedder.
class DiarizeStage : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path models = config::resolve_models_dir_for_home(home_.path());
        const fs::path segmenter = scratch_.path() / "tiny-segmenter";
        fs::create_directories(segmenter);
        fs::copy_file(kTests / "pyannote/tiny_segmenter.safetensors", segmenter / "model.safetensors");
        for (const fs::path& folder : {segmenter, testing::tiny_embedder_folder(VESTRAL_SOURCE_DIR, scratch_.path(), testing::kTinyWespeaker)}) {
            auto imported = pack_import::import_local_path_into_store(models, folder);
            ASSERT_TRUE(imported) << imported.error().message;
        }
        state_.home = home_.path();
        state_.services = registry::build_native_execution_services().value();
        auto packs = diarization_packs(state_);
        ASSERT_TRUE(packs) << packs.error();
        packs_ = std::move(*packs);
    }
    vestral::testing::TempDir home_, scratch_;
    KernelState state_;
    std::optional<DiarizationPacks> packs_;
};

// The job is filed without the run's token, so that only its state can hold the stage, where a
// pause would: a canceled one ends before any window is walked, its progress showing the windows
// to come, and the same run under a running job walks the file.
TEST_F(DiarizeStage, HeedsItsJobsControlBeforeItsFirstWindows) {
    const std::string media = vestral::testing::read_bytes(kTests / "cohere/overfit_diarize/dialogue.wav");
    for (const bool canceled : {true, false}) {
        SCOPED_TRACE(canceled);
        const std::string id = canceled ? "diarize-canceled" : "diarize-running";
        ASSERT_TRUE(transcription_jobs().begin(id));
        if (canceled) {
            ASSERT_EQ(transcription_jobs().control(id, JobState::Canceled), JobState::Canceled);
        }
        auto found = diarize_media(state_, *packs_, {media, 60, std::nullopt, id, ggml_runtime::new_job_cancel_token()});
        const auto progress = transcription_jobs().progress(id);
        transcription_jobs().finish(id);
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->stage, "diarize");
        EXPECT_GT(progress->total, 0u);
        if (canceled) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().status, 409u);
            EXPECT_EQ(found.error().message, "the transcription was canceled");
            EXPECT_EQ(progress->done, 0u) << "windows were walked before the stage heeded its job";
            continue;
        }
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_GT(progress->done, 0u);
        EXPECT_FALSE(found->turns.empty());
    }
}

// The samples as a 32-bit float mono WAV at 16 kHz.
std::string float_wav(const std::vector<float>& samples) {
    auto le = [](std::uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return out;
    };
    std::string data(samples.size() * 4, '\0');
    std::memcpy(data.data(), samples.data(), data.size());
    const auto size = static_cast<std::uint32_t>(data.size());
    return "RIFF" + le(36 + size, 4) + "WAVEfmt " + le(16, 4) + le(3, 2) + le(1, 2) + le(16000, 4) + le(64000, 4) + le(4, 2) + le(32, 2) +
           "data" + le(size, 4) + data;
}

// A float file with NaN and infinities among its speech diarizes as the same file holding 0 there.
TEST_F(DiarizeStage, NotANumberAndInfinityAreSilence) {
    const std::string pcm = vestral::testing::read_bytes(kTests / "cohere/overfit_diarize/dialogue.wav");
    const auto data = pcm16_mono_16k_samples(pcm);
    ASSERT_TRUE(data);
    std::vector<float> silenced = pcm16_to_float(*data, 0, data->size() / 2), damaged = silenced;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    for (std::size_t i = 1000, n = 0; i < damaged.size(); i += 7919, ++n) {
        damaged[i] = bad[n % 3];
        silenced[i] = 0;
    }
    auto diarized = [&](const std::vector<float>& samples) {
        const std::string media = float_wav(samples);
        return diarize_media(state_, *packs_, {media, 60, std::nullopt, std::nullopt, ggml_runtime::new_job_cancel_token()});
    };
    auto want = diarized(silenced);
    ASSERT_TRUE(want) << want.error().message;
    auto got = diarized(damaged);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_FALSE(got->turns.empty());
    EXPECT_EQ(got->turns, want->turns);
    EXPECT_EQ(got->labels(), want->labels());
}

}  // namespace
}  // namespace vestral::kernel
