#pragma once
// What an enrolment makes of its audio: the speech the embedded voice-activity detector hears in
// the chosen stretches, its quality, and one unit-vector signature per installed embedder.
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "speaker_models.h"
#include "speech_gate.h"
#include "voice_id/enrolment_audio.h"
#include "voice_id/store.h"

namespace vestral::kernel {

struct EnrolmentRefusal {
    unsigned status;
    std::string text;
};

struct HeardSpeech {
    std::vector<float> speech;  // the speech frames' samples, in order
    voice_id::SampleQuality quality;
};

// The speech inside `stretches` of 16 kHz mono `samples`; 422 with the seconds heard when there is
// less than the enrolment minimum.
std::expected<HeardSpeech, EnrolmentRefusal> hear_enrolment_speech(SpeechGate& detector, std::span<const float> samples,
                                                                   std::span<const voice_id::Interval> stretches);

// The speech's signature in each embedder's space: the mean of its windows' unit embeddings, made a
// unit vector again.
std::expected<std::vector<voice_id::Signature>, EnrolmentRefusal> sign_speech(SpeakerModels& models,
                                                                             std::span<const InstalledSpeakerPack> installed,
                                                                             std::span<const float> speech,
                                                                             std::optional<std::chrono::seconds> idle_unload);

}  // namespace vestral::kernel
