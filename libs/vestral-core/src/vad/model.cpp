/*
 * Builds the immutable shared model and the empty sessions that each hold a reference to it.
 */
#include "vad/model.h"

namespace vestral::vad {

std::shared_ptr<const EmbeddedStreamVadModel> new_embedded_stream_vad_model(StreamVadWeights weights) {
    return std::make_shared<const EmbeddedStreamVadModel>(
        EmbeddedStreamVadModel{std::move(weights), audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_POVEY_OPTIONS)});
}

StreamVadSession new_stream_vad_session(std::shared_ptr<const EmbeddedStreamVadModel> model) {
    StreamVadSession session{{{}, std::vector<std::vector<float>>(kStreamVadBlocks)}, {}, std::move(model), 0.0f};
    // Reserved on the finished session, since moving a vector keeps its capacity while a copy need
    // not.
    session.raw_buffer.reserve(kStreamVadBufferCapacity);
    return session;
}

}  // namespace vestral::vad
