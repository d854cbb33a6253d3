/*
 * Builds the audio side of a pack and runs it: samples go through the log-mel frontend, the
 * encoder and the projector, and each step feeds the next. The build must come first, because the
 * encode calls dereference the two runtimes it creates. The sample entry point only adds the
 * frontend step and then hands over to the feature entry point, so both share one path. The first
 * step that fails ends the chain, and its error carries the stage it came from.
 */
#include "models/granite_speech/projector/audio_embeddings.h"

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "models/granite_speech/encoder/encoder_graph.h"

namespace vestral::models::granite_speech {

using Stage = GraniteSpeechAudioError::Stage;

namespace {

// Describes a failure of `stage` by its display text.
auto in_stage(Stage stage) {
    return [stage](const auto& e) { return GraniteSpeechAudioError{stage, e.to_string()}; };
}

}  // namespace

std::expected<GraniteSpeechAudioEncoder, GraniteSpeechAudioError> build_granite_speech_audio_encoder(const ggml_runtime::RuntimeSource& pack,
                                                                                                    const GraniteSpeechEncoderMetadata& encoder_metadata,
                                                                                                    const GraniteSpeechProjectorMetadata& projector_metadata,
                                                                                                    ggml_runtime::GraphBackendKind placement) {
    // Both runtimes start as null and are filled in below. The metadata is kept next to them
    // because every encode call passes it on.
    GraniteSpeechAudioEncoder audio{encoder_metadata, projector_metadata, granite_mel_config(), nullptr, nullptr};
    FirstFailure<GraniteSpeechAudioError> built;
    audio.encoder = built.then([&] { return build_granite_speech_encoder_runtime(pack, encoder_metadata, placement); }, in_stage(Stage::Encoder));
    audio.projector = built.then([&] { return build_granite_projector_runtime(pack, projector_metadata, placement); }, in_stage(Stage::Projector));
    return std::move(built).result(std::move(audio));
}

std::expected<GraniteSpeechProjectorOutput, GraniteSpeechAudioError> encode_granite_speech_features(GraniteSpeechAudioEncoder& audio,
                                                                                                   std::span<const float> features, std::uint64_t rows) {
    // The encoder's error type is turned into the shared one here, so that the projector step can
    // be chained on a single error type.
    auto encoded = transform_error(run_granite_speech_encoder(*audio.encoder, audio.encoder_metadata, features, rows, false), in_stage(Stage::Encoder));
    // The projector reads the encoder's output in place, together with the frame count the encoder
    // reports, which need not equal the incoming row count.
    return and_then(std::move(encoded), [&](const GraniteSpeechEncoderOutput& e) {
        return transform_error(run_granite_projector(*audio.projector, audio.projector_metadata, e.encoder_out, e.frames), in_stage(Stage::Projector));
    });
}

std::expected<GraniteSpeechProjectorOutput, GraniteSpeechAudioError> encode_granite_speech_pcm(GraniteSpeechAudioEncoder& audio,
                                                                                              std::span<const float> samples_16k_mono) {
    return and_then(transform_error(granite_logmel(audio.frontend, samples_16k_mono), in_stage(Stage::Frontend)),
                    [&](const auto& features) { return encode_granite_speech_features(audio, features.values, features.rows); });
}

}  // namespace vestral::models::granite_speech
