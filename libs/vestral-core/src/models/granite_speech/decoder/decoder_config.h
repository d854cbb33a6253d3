#pragma once
// The Granite language-model decoder's geometry and scalars are the pack's decoder record: every
// decoder graph and the decode session read it. attention_multiplier is the softmax scale in place
// of 1/sqrt(head_dim), residual_multiplier scales each branch before its residual add, and the
// logits are divided by logits_scaling.
#include <cstdint>

#include "models/granite_speech/import/pack_metadata.h"

namespace vestral::models::granite_speech {

using GraniteDecoderConfig = GraniteSpeechDecoderMetadata;

inline constexpr std::int32_t GRANITE_AUDIO_TOKEN_ID = kGraniteAudioTokenId;

}  // namespace vestral::models::granite_speech
