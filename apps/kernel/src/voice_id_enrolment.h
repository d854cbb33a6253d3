#pragma once
// What an enrolment makes of its audio: the speech the embedded voice-activity detector hears in
// the chosen stretches, its quality, and one unit-vector signature per installed embedder.
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ggml_runtime/job_cancel.h"
#include "media_decode.h"
#include "media_forms.h"
#include "speaker_models.h"
#include "speech_gate.h"
#include "voice_id/enrolment_audio.h"
#include "voice_id/store.h"

namespace vestral::kernel {

inline constexpr std::string_view kCanceledEnrolmentText = "the Voice ID enrollment was canceled";

struct EnrolmentRefusal {
    unsigned status;
    std::string text;
};

struct HeardSpeech {
    std::vector<float> speech;  // the speech frames' samples, in order
    voice_id::SampleQuality quality;
};

// The creating route an enrolment came by, which its Idempotency-Key is kept under: the library's
// recorded WAV or any media file, for a new person or a sample of one.
std::string_view enrolment_route(bool recorded_wav, bool for_person);

// The digest of everything an enrolment request says, which its Idempotency-Key is matched on:
// the same key with another request is told apart. It reads the whole upload.
std::string enrolment_fingerprint(bool recorded_wav, const std::optional<std::string>& person_id, const VoiceIdSampleForm& form);

// The samples of each of `stretches` (in seconds) of 16 kHz mono `samples`.
std::vector<std::span<const float>> stretch_audio(std::span<const float> samples, std::span<const voice_id::Interval> stretches);

// The samples of the `asked` stretches of a media file (all of it when none is asked), as
// voice_id::enrolment_intervals merges and cuts them, decoded only as far as they and the refusal
// of a stretch after the audio need (422); 409 once `cancel` is requested.
std::expected<std::vector<std::vector<float>>, EnrolmentRefusal> read_enrolment_stretches(MediaDecoder& decoder,
                                                                                        std::span<const voice_id::Interval> asked,
                                                                                        const ggml_runtime::JobCancelToken& cancel);

// The speech inside the stretches' 16 kHz mono audio; 422 with the seconds heard when there is
// less than the enrolment minimum.
std::expected<HeardSpeech, EnrolmentRefusal> hear_enrolment_speech(SpeechGate& detector, std::span<const std::span<const float>> stretches);

// The speech's signature in each embedder's space: the mean of its windows' unit embeddings, made a
// unit vector again.
std::expected<std::vector<voice_id::Signature>, EnrolmentRefusal> sign_speech(SpeakerModels& models,
                                                                             std::span<const InstalledSpeakerPack> installed,
                                                                             std::span<const float> speech,
                                                                             std::optional<std::chrono::seconds> idle_unload);

}  // namespace vestral::kernel
