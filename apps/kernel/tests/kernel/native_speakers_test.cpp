// The speakers of a model that labels them itself, linked across its invocations through the
// installed embedder while the run's transcription job allows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "config/paths.h"
#include "native_speakers.h"
#include "not_a_number_embedder.h"
#include "pack_import/local_path_import.h"
#include "registry/native_execution_services.h"
#include "test_support.h"
#include "tiny_speaker_packs.h"
#include "transcription_jobs.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;

// A home holding the tiny embedder, and the kernel's state over it.
struct EmbedderHome {
    vestral::testing::TempDir home, scratch;
    KernelState state;
    EmbedderHome() {
        auto imported = pack_import::import_local_path_into_store(config::resolve_models_dir_for_home(home.path()),
                                                                  testing::tiny_embedder_folder(VESTRAL_SOURCE_DIR, scratch.path(), testing::kTinyWespeaker));
        EXPECT_TRUE(imported) << imported.error().message;
        state.home = home.path();
        state.services = registry::build_native_execution_services().value();
    }
};

// A transcript of two invocations of two speakers each, every stretch long enough to embed.
FinishedTranscript two_invocations() {
    FinishedTranscript t;
    for (const auto& [start, end, label] : {std::tuple{0.0f, 1.5f, "SPEAKER_00"}, {1.5f, 3.0f, "SPEAKER_01"}, {3.4f, 5.0f, "SPEAKER_00"},
                                            {5.0f, 6.5f, "SPEAKER_01"}}) {
        config::Segment& s = t.segments.emplace_back();
        s.start = start;
        s.end = end;
        s.speaker_label = label;
    }
    t.invocation_segments = {2, 2};
    return t;
}

const std::string& dialogue() {
    static const std::string media =
        vestral::testing::read_bytes(fs::path(VESTRAL_SOURCE_DIR) / "libs/vestral-core/tests/cohere/overfit_diarize/dialogue.wav");
    return media;
}

// The embedding stage heeds its job's control between embeddings, as the decode does. The job is
// filed without the run's token, so that only its state can stop the stage: a canceled one answers
// canceled, and the same run under a running job links and names its speakers.
TEST(NativeSpeakers, TheEmbeddingStageHeedsItsJobsControl) {
    EmbedderHome h;
    const NativeSpeakers with = native_speakers(h.state);
    ASSERT_TRUE(with.embedder);
    for (const bool canceled : {true, false}) {
        SCOPED_TRACE(canceled);
        FinishedTranscript t = two_invocations();
        DiarizationRun run;
        run.media = dialogue();
        run.max_seconds = 60;
        run.job_id = canceled ? "embed-canceled" : "embed-running";
        run.cancel = ggml_runtime::new_job_cancel_token();
        ASSERT_TRUE(transcription_jobs().begin(*run.job_id));
        if (canceled) {
            ASSERT_EQ(transcription_jobs().control(*run.job_id, JobState::Canceled), JobState::Canceled);
        }
        auto attributed = attribute_native_speakers(t, with, h.state, run, {run.job_id, run.cancel});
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

// An embedder that gives NaN is a damaged pack, for a paired device's run too, whose speakers are
// never compared with the library: the run fails naming the first voice, as diarization does.
TEST(NativeSpeakers, AnEmbedderThatGivesNotANumberFailsAsDamaged) {
    EmbedderHome h;
    h.state.speaker_models = testing::not_a_number_speaker_models();
    const NativeSpeakers with = native_speakers(h.state);
    ASSERT_TRUE(with.embedder);
    for (const bool paired : {true, false}) {
        SCOPED_TRACE(paired);
        FinishedTranscript t = two_invocations();
        DiarizationRun run;
        run.media = dialogue();
        run.max_seconds = 60;
        run.cancel = ggml_runtime::new_job_cancel_token();
        auto attributed = attribute_native_speakers(t, with, h.state, run, {std::nullopt, run.cancel, paired});
        ASSERT_FALSE(attributed);
        EXPECT_EQ(attributed.error().status, 500u);
        EXPECT_EQ(attributed.error().message,
                  "the speaker-embedding pack wespeaker-resnet may be damaged: the embedding of the voice heard at 0.0 s holds values "
                  "that are not finite numbers; install the pack again");
    }
}


}  // namespace
}  // namespace vestral::kernel
