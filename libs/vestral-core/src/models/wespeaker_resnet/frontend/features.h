#pragma once
// The embedder's input: the Kaldi-style 80-bin log filterbank (25 ms Hamming frames every 10 ms,
// no dither, samples scaled to the 16-bit range) minus its mean over the utterance, bin by bin.
#include <expected>
#include <span>

#include "audio_frontend/kaldi_fbank.h"

namespace vestral::models::wespeaker_resnet {

// The log filterbank alone, and the same after the mean normalisation.
struct WespeakerFeatures {
    audio_frontend::FeatureMatrix fbank;
    audio_frontend::FeatureMatrix normalised;
};

// 16 kHz mono samples in [-1, 1]; TooShort below one frame.
std::expected<WespeakerFeatures, audio_frontend::KaldiFbankError> wespeaker_features(std::span<const float> samples);

}  // namespace vestral::models::wespeaker_resnet
