#pragma once
// The speaker side of a diarized transcription: the segmenter and embedder packs it runs on, chosen
// by the preferences before the run; who speaks when, read from the file in a pass of its own (the
// stage "diarize", counted in windows); and the transcript's segments given their speakers (the
// stage "project") and its speakers matched to the Voice ID library (the stage "identify_speakers").
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "diarization/diarize.h"
#include "ggml_runtime/job_cancel.h"
#include "kernel_state.h"
#include "speaker_models.h"
#include "transcript_render.h"

namespace vestral::kernel {

struct DiarizationPacks {
    InstalledSpeakerPack segmenter;
    InstalledSpeakerPack embedder;
};

// The refusal of a diarized run, naming the packs to install for the kinds that are missing.
std::string missing_diarization_packs_text(bool segmenter_missing, bool embedder_missing);

// The preferred installed segmenter and embedder; the refusal when either kind is missing.
std::expected<DiarizationPacks, std::string> diarization_packs(const KernelState& state);

struct DiarizationFailure {
    unsigned status;
    std::string message;
};

// The refusal of a run stopped by its cancel (409).
DiarizationFailure canceled_diarization();

// The refusal of an embedding of `voice` that holds a NaN or an infinity: the embedder is damaged.
DiarizationFailure not_finite_embedding(const InstalledSpeakerPack& embedder, const std::string& voice);

struct DiarizationRun {
    std::string_view media;  // the source file, which outlives the run
    double max_seconds = 0;
    std::optional<std::uint16_t> inference_threads;
    std::optional<std::string> job_id;
    ggml_runtime::JobCancelToken cancel;
};

std::expected<diarization::Diarization, DiarizationFailure> diarize_media(const KernelState& state, const DiarizationPacks& packs,
                                                                          const DiarizationRun& run);

// The run whose speakers are named: where it reports its progress, its cancel, and whether a
// paired device asked for it.
struct SpeakerNaming {
    std::optional<std::string> job_id;
    ggml_runtime::JobCancelToken cancel;
    bool for_paired_device = false;
};

// The transcript's speakers named from the library (through `embedder`'s signatures; all unnamed
// for want of one without it, or when the library cannot be read), the subtitle cues of a reliable
// timeline cut again; the canceled refusal once the run is canceled, while or before it names them.
// A paired device's speakers are neither named nor compared: the library is this computer's alone.
std::expected<void, DiarizationFailure> name_speakers(FinishedTranscript& transcript, std::span<const diarization::SpeakerEvidence> speakers,
                                                     const InstalledSpeakerPack* embedder, const KernelState& state, const SpeakerNaming& run);

// The segments split and labelled by the turns, the speakers named from the library (or listed
// unnamed), the subtitle cues of a reliable timeline cut again; canceled as `name_speakers` is.
std::expected<void, DiarizationFailure> attribute_speakers(FinishedTranscript& transcript, const diarization::Diarization& speakers,
                                                          const DiarizationPacks& packs, const KernelState& state, const SpeakerNaming& run);

}  // namespace vestral::kernel
