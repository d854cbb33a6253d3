/*
 * Scales a clip to a common loudness before the encoder sees it, or copies it unchanged when the
 * config turns that off.
 */
#include "models/wav2vec2_ctc/frontend/waveform.h"

#include <cmath>

namespace vestral::models::wav2vec2_ctc {

std::vector<float> normalize_wav2vec2_waveform(std::span<const float> samples) {
    std::vector<float> out(samples.size());
    // Leaves before the divisions by n, which would be 0.
    if (samples.empty()) return out;
    const double n = static_cast<double>(samples.size());
    double sum = 0;
    for (float x : samples) sum += x;
    const double mean = sum / n;
    double squares = 0;
    for (float x : samples) squares += (x - mean) * (x - mean);
    // The small term keeps silence finite: equal samples give squares 0 and a scale near 3162, and
    // each output is 0.
    const double scale = 1.0 / std::sqrt(squares / n + 1e-7);
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>((samples[i] - mean) * scale);
    return out;
}

std::vector<float> wav2vec2_encoder_input(const Wav2Vec2CtcRuntimeConfig& config, std::span<const float> samples) {
    if (config.do_normalize) return normalize_wav2vec2_waveform(samples);
    return {samples.begin(), samples.end()};
}

}  // namespace vestral::models::wav2vec2_ctc
