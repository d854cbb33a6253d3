// The speakers of a model that labels them itself, linked across its invocations through the
// installed embedder while the run's transcription job allows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "config/paths.h"
#include "native_speakers.h"
#include "pack_import/local_path_import.h"
#include "registry/native_execution_services.h"
#include "test_support.h"
#include "tiny_speaker_packs.h"
#include "transcription_jobs.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;

// The embedding stage heeds its job's control between embeddings, as the decode does. The job is
// filed without the run's token, so that only its state can stop the stage: a canceled one answers
// canceled, and the same run under a running job links and names its speakers.
TEST(NativeSpeakers, TheEmbeddingStageHeedsItsJobsControl) {
    vestral::testing::TempDir home, scratch;
    auto imported = pack_import::import_local_path_into_store(config::resolve_models_dir_for_home(home.path()),
                                                              testing::tiny_embedder_folder(VESTRAL_SOURCE_DIR, scratch.path(), testing::kTinyWespeaker));
    ASSERT_TRUE(imported) << imported.error().message;
    KernelState state;
    state.home = home.path();
    state.services = registry::build_native_execution_services().value();
    const NativeSpeakers with = native_speakers(state);
    ASSERT_TRUE(with.embedder);
    const std::string media = vestral::testing::read_bytes(fs::path(VESTRAL_SOURCE_DIR) / "libs/vestral-core/tests/cohere/overfit_diarize/dialogue.wav");
    for (const bool canceled : {true, false}) {
        SCOPED_TRACE(canceled);
        FinishedTranscript t;
        // Two invocations of two speakers each, every stretch long enough to embed.
        for (const auto& [start, end, label] : {std::tuple{0.0f, 1.5f, "SPEAKER_00"}, {1.5f, 3.0f, "SPEAKER_01"}, {3.4f, 5.0f, "SPEAKER_00"},
                                                {5.0f, 6.5f, "SPEAKER_01"}}) {
            config::Segment& s = t.segments.emplace_back();
            s.start = start;
            s.end = end;
            s.speaker_label = label;
        }
        t.invocation_segments = {2, 2};
        DiarizationRun run;
        run.media = media;
        run.max_seconds = 60;
        run.job_id = canceled ? "embed-canceled" : "embed-running";
        run.cancel = ggml_runtime::new_job_cancel_token();
        ASSERT_TRUE(transcription_jobs().begin(*run.job_id));
        if (canceled) {
            ASSERT_EQ(transcription_jobs().control(*run.job_id, JobState::Canceled), JobState::Canceled);
        }
        auto attributed = attribute_native_speakers(t, with, state, run, {run.job_id, run.cancel});
        transcription_jobs().finish(*run.job_id);
        ASSERT_EQ(attributed.has_value(), !canceled) << (attributed ? "" : attributed.error().message);
        if (canceled) {
            EXPECT_EQ(attributed.error().status, 409u);
            EXPECT_EQ(attributed.error().message, "the transcription was canceled");
            continue;
        }
        EXPECT_TRUE(t.diarized);
        for (const config::Segment& s : t.segments) EXPECT_TRUE(s.speaker_label);
    }
}

}  // namespace
}  // namespace vestral::kernel
