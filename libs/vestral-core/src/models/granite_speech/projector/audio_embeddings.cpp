#include "models/granite_speech/projector/audio_embeddings.h"

#include "models/granite_speech/encoder/encoder_graph.h"

namespace vestral::models::granite_speech {

using Stage = GraniteSpeechAudioError::Stage;

std::expected<GraniteSpeechAudioEncoder, GraniteSpeechAudioError> build_granite_speech_audio_encoder(const ggml_runtime::RuntimeSource& pack,
                                                                                                    const GraniteSpeechEncoderMetadata& encoder_metadata,
                                                                                                    const GraniteSpeechProjectorMetadata& projector_metadata,
                                                                                                    ggml_runtime::GraphBackendKind placement) {
    GraniteSpeechAudioEncoder audio{encoder_metadata, projector_metadata, granite_mel_config(), nullptr, nullptr};
    auto encoder = build_granite_speech_encoder_runtime(pack, encoder_metadata, placement);
    if (!encoder) return std::unexpected(GraniteSpeechAudioError{Stage::Encoder, encoder.error().to_string()});
    auto projector = build_granite_projector_runtime(pack, projector_metadata, placement);
    if (!projector) return std::unexpected(GraniteSpeechAudioError{Stage::Projector, projector.error().to_string()});
    audio.encoder = std::move(*encoder);
    audio.projector = std::move(*projector);
    return audio;
}

std::expected<GraniteSpeechProjectorOutput, GraniteSpeechAudioError> encode_granite_speech_features(GraniteSpeechAudioEncoder& audio,
                                                                                                   std::span<const float> features, std::uint64_t rows) {
    auto encoded = run_granite_speech_encoder(*audio.encoder, audio.encoder_metadata, features, rows, false);
    if (!encoded) return std::unexpected(GraniteSpeechAudioError{Stage::Encoder, encoded.error().to_string()});
    auto projected = run_granite_projector(*audio.projector, audio.projector_metadata, encoded->encoder_out, encoded->frames);
    if (!projected) return std::unexpected(GraniteSpeechAudioError{Stage::Projector, projected.error().to_string()});
    return std::move(*projected);
}

std::expected<GraniteSpeechProjectorOutput, GraniteSpeechAudioError> encode_granite_speech_pcm(GraniteSpeechAudioEncoder& audio,
                                                                                              std::span<const float> samples_16k_mono) {
    auto features = granite_logmel(audio.frontend, samples_16k_mono);
    if (!features) return std::unexpected(GraniteSpeechAudioError{Stage::Frontend, features.error().to_string()});
    return encode_granite_speech_features(audio, features->values, features->rows);
}

}  // namespace vestral::models::granite_speech
