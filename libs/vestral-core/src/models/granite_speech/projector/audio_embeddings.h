#pragma once
// What the executor calls to turn one request's audio into the rows that stand in for the audio
// placeholder: 16 kHz mono samples (or their stacked log-mel rows) through the conformer encoder
// and the Q-Former projector of one pack, each on its own runner.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "models/granite_speech/encoder/encoder_runtime.h"
#include "models/granite_speech/frontend.h"
#include "models/granite_speech/projector/qformer_graph.h"

namespace vestral::models::granite_speech {

struct GraniteSpeechAudioEncoder {
    GraniteSpeechEncoderMetadata encoder_metadata;
    GraniteSpeechProjectorMetadata projector_metadata;
    GraniteMelFrontend frontend;
    std::unique_ptr<GraniteSpeechEncoderRuntime> encoder;
    std::unique_ptr<GraniteSpeechProjectorRuntime> projector;
};

struct GraniteSpeechAudioError {
    enum class Stage : std::uint8_t { Frontend, Encoder, Projector };
    Stage stage;
    std::string message;  // the failing stage's own text
};

std::expected<GraniteSpeechAudioEncoder, GraniteSpeechAudioError> build_granite_speech_audio_encoder(
    const ggml_runtime::RuntimeSource& pack, const GraniteSpeechEncoderMetadata& encoder_metadata,
    const GraniteSpeechProjectorMetadata& projector_metadata, ggml_runtime::GraphBackendKind placement);

// `features` holds rows × input_dim values, frame-major; the result has ⌈rows / window⌉ · queries rows
// of the decoder's width.
std::expected<GraniteSpeechProjectorOutput, GraniteSpeechAudioError> encode_granite_speech_features(GraniteSpeechAudioEncoder& audio,
                                                                                                   std::span<const float> features,
                                                                                                   std::uint64_t rows);
std::expected<GraniteSpeechProjectorOutput, GraniteSpeechAudioError> encode_granite_speech_pcm(GraniteSpeechAudioEncoder& audio,
                                                                                              std::span<const float> samples_16k_mono);

}  // namespace vestral::models::granite_speech
