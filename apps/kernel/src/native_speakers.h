#pragma once
// The speakers of a model that labels them itself (MOSS transcribe-diarize; Cohere Transcribe
// asked with its diarize prompt): its labels, which hold within one invocation, linked across the
// invocations of a long file through the installed speaker embedder, then named from the Voice ID
// library as a diarized run's are.
#include <expected>
#include <optional>

#include "diarized_transcription.h"
#include "registry/verified_pack.h"

namespace vestral::kernel {

// Whether the pack's model labels the speakers of what it transcribes when asked to.
bool labels_speakers(const registry::VerifiedPack& pack);

// Whether files can be diarized: a segmenter and an embedder are installed, or the bound model
// labels speakers itself.
bool diarization_supported(const KernelState& state);

struct NativeSpeakers {
    std::optional<InstalledSpeakerPack> embedder;  // none installed: each invocation's speakers are new ones
};

// The preferred installed embedder, if any.
NativeSpeakers native_speakers(const KernelState& state);

// The transcript's speakers linked across its invocations and named as `naming` says.
std::expected<void, DiarizationFailure> attribute_native_speakers(FinishedTranscript& transcript, const NativeSpeakers& with,
                                                                  const KernelState& state, const DiarizationRun& run,
                                                                  const SpeakerNaming& naming);

}  // namespace vestral::kernel
