/*
 * Computes the log filterbank of an utterance and a copy with each bin's mean over time removed.
 */
#include "models/wespeaker_resnet/frontend/features.h"

#include <vector>

namespace vestral::models::wespeaker_resnet {

std::expected<WespeakerFeatures, audio_frontend::KaldiFbankError> wespeaker_features(std::span<const float> samples) {
    // Built on the first call and shared by later ones; C++ makes this initialisation thread-safe.
    static const audio_frontend::KaldiFbank fbank = audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_HAMMING_OPTIONS);
    auto computed = audio_frontend::compute_kaldi_fbank(fbank, samples);
    if (!computed) return std::unexpected(computed.error());
    // Braces evaluate left to right, so the copy is taken before the move empties the source.
    WespeakerFeatures out{*computed, std::move(*computed)};
    const std::uint64_t width = out.normalised.width, frames = out.normalised.frames;
    std::vector<double> mean(width, 0.0);
    for (std::uint64_t t = 0; t < frames; ++t) {
        for (std::uint64_t b = 0; b < width; ++b) mean[b] += out.normalised.values[t * width + b];
    }
    for (std::uint64_t t = 0; t < frames; ++t) {
        for (std::uint64_t b = 0; b < width; ++b) {
            // A bin with values 3 and 5 has mean 4 and becomes -1 and 1.
            out.normalised.values[t * width + b] = static_cast<float>(out.normalised.values[t * width + b] - mean[b] / static_cast<double>(frames));
        }
    }
    return out;
}

}  // namespace vestral::models::wespeaker_resnet
