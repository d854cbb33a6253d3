// The diarize stage of a diarized transcription, on the tiny segmenter and embedder installed in
// a home: it heeds its job's control before its first windows, as it does after each batch.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/paths.h"
#include "diarized_transcription.h"
#include "pack_import/local_path_import.h"
#include "registry/native_execution_services.h"
#include "test_support.h"
#include "tiny_speaker_packs.h"
#include "transcription_jobs.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;

// The job is filed without the run's token, so that only its state can hold the stage, where a
// pause would: a canceled one ends before any window is walked, its progress showing the windows
// to come, and the same run under a running job walks the file.
TEST(DiarizeStage, HeedsItsJobsControlBeforeItsFirstWindows) {
    vestral::testing::TempDir home, scratch;
    const fs::path tests = fs::path(VESTRAL_SOURCE_DIR) / "libs/vestral-core/tests";
    const fs::path models = config::resolve_models_dir_for_home(home.path());
    const fs::path segmenter = scratch.path() / "tiny-segmenter";
    fs::create_directories(segmenter);
    fs::copy_file(tests / "pyannote/tiny_segmenter.safetensors", segmenter / "model.safetensors");
    for (const fs::path& folder : {segmenter, testing::tiny_embedder_folder(VESTRAL_SOURCE_DIR, scratch.path(), testing::kTinyWespeaker)}) {
        auto imported = pack_import::import_local_path_into_store(models, folder);
        ASSERT_TRUE(imported) << imported.error().message;
    }
    KernelState state;
    state.home = home.path();
    state.services = registry::build_native_execution_services().value();
    const auto packs = diarization_packs(state);
    ASSERT_TRUE(packs) << packs.error();
    const std::string media = vestral::testing::read_bytes(tests / "cohere/overfit_diarize/dialogue.wav");
    for (const bool canceled : {true, false}) {
        SCOPED_TRACE(canceled);
        const std::string id = canceled ? "diarize-canceled" : "diarize-running";
        ASSERT_TRUE(transcription_jobs().begin(id));
        if (canceled) {
            ASSERT_EQ(transcription_jobs().control(id, JobState::Canceled), JobState::Canceled);
        }
        auto found = diarize_media(state, *packs, {media, 60, std::nullopt, id, ggml_runtime::new_job_cancel_token()});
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

}  // namespace
}  // namespace vestral::kernel
