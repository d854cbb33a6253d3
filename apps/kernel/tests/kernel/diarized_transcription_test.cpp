// The diarize stage of a diarized transcription, on the tiny segmenter and embedder installed in
// a home: it heeds its job's control before its first windows, as it does after each batch, hears
// NaN and infinite samples as silence, and refuses an embedder that gives NaN as damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/paths.h"
#include "diarized_transcription.h"
#include "float_twins.h"
#include "not_a_number_embedder.h"
#include "pack_import/local_path_import.h"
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

// A float file with NaN, infinities and the float range's ends among its speech diarizes as the
// same file holding 0 there.
TEST_F(DiarizeStage, DamagedSamplesAreSilence) {
    const testing::FloatTwins twins = testing::float_twins(vestral::testing::read_bytes(kTests / "cohere/overfit_diarize/dialogue.wav"), 7919);
    auto diarized = [&](const std::string& media) {
        return diarize_media(state_, *packs_, {media, 60, std::nullopt, std::nullopt, ggml_runtime::new_job_cancel_token()});
    };
    auto want = diarized(twins.silenced);
    ASSERT_TRUE(want) << want.error().message;
    auto got = diarized(twins.damaged);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_FALSE(got->turns.empty());
    EXPECT_EQ(got->turns, want->turns);
    EXPECT_EQ(got->labels(), want->labels());
}

// An embedder that gives NaN for every voice is a damaged pack: the stage fails as naming a
// speaker with such an embedding does, instead of finding no one speaking.
TEST_F(DiarizeStage, AnEmbedderThatGivesNotANumberFailsAsDamaged) {
    state_.speaker_models = testing::not_a_number_speaker_models();
    const std::string media = vestral::testing::read_bytes(kTests / "cohere/overfit_diarize/dialogue.wav");
    auto found = diarize_media(state_, *packs_, {media, 60, std::nullopt, std::nullopt, ggml_runtime::new_job_cancel_token()});
    ASSERT_FALSE(found) << found->turns.size() << " turns";
    EXPECT_EQ(found.error().status, 500u);
    EXPECT_TRUE(found.error().message.starts_with("the speaker-embedding pack wespeaker-resnet may be damaged: the embedding of the voice heard at "))
        << found.error().message;
    EXPECT_TRUE(found.error().message.ends_with(" s holds values that are not finite numbers; install the pack again")) << found.error().message;
}

}  // namespace
}  // namespace vestral::kernel
