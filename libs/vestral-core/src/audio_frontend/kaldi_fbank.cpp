/*
 * Turns mono samples into rows of natural-log mel energies in two phases. The window, the trimmed
 * mel filters and a shared FFT plan are built once from the options. The compute step then only
 * reads them and keeps its work buffers local to the call. Each frame is copied and scaled, loses
 * its mean, is pre-emphasised, windowed into the FFT input, transformed, and weighted through the
 * filters into one output row.
 */
#include "audio_frontend/kaldi_fbank.h"

#include <algorithm>
#include <cmath>

#include "audio/audio_buffer.h"
#include "audio_frontend/mel_filterbank.h"
#include "common/assert.h"

namespace vestral::audio_frontend {

namespace {

std::vector<float> kaldi_window(std::uint64_t length, KaldiFbankWindow shape) {
    std::vector<float> out(length);
    // Dividing by length - 1 makes the window symmetric: for 400 samples the cosine completes its
    // turn at i = 399, so both ends are equally low.
    auto denominator = static_cast<float>(length) - 1.0f;
    for (std::uint64_t i = 0; i < length; ++i) {
        float c = std::cos((static_cast<float>(i) * 6.2831855f) / denominator);
        out[i] = shape == KaldiFbankWindow::Hamming ? 0.54f - 0.46f * c : std::pow(0.5f - 0.5f * c, 0.85f);
    }
    return out;
}

// The Kaldi triangles are the mel-axis recipe's rows, kept from their first to their last member bin
// (members have positive weights, the strict edges have none).
std::vector<SparseMelFilter> sparse_filters(const KaldiFbankOptions& options) {
    auto dense = build_mel_filterbank({options.n_fft, options.n_mels, static_cast<float>(options.sample_rate),
                                       options.low_freq, options.high_freq, MelScale::HtkMelAxis, false});
    auto n_bins = options.n_fft / 2 + 1;
    std::vector<SparseMelFilter> out(options.n_mels);
    for (std::uint64_t j = 0; j < options.n_mels; ++j) {
        auto row = std::span<const float>(dense).subspan(j * n_bins, n_bins);
        auto first = std::ranges::find_if(row, [](float w) { return w > 0.0f; });
        // A triangle narrower than the bin spacing may hold no bin; its weights stay empty and the
        // band later comes out as the log floor.
        if (first == row.end()) continue;
        auto last = std::find_if(first, row.end(), [](float w) { return !(w > 0.0f); });
        out[j].first_bin = static_cast<std::uint64_t>(first - row.begin());
        out[j].weights.assign(first, last);
    }
    return out;
}

}  // namespace

KaldiFbank new_kaldi_fbank(const KaldiFbankOptions& options) {
    return {kaldi_window(options.frame_length, options.window), sparse_filters(options), options,
            RealFft::shared(options.n_fft)};
}

std::expected<FeatureMatrix, KaldiFbankError> compute_kaldi_fbank(const KaldiFbank& fbank, std::span<const float> samples) {
    const auto& o = fbank.options;
    if (audio::has_non_finite_sample(samples)) {
        return std::unexpected(KaldiFbankError{KaldiFbankError::Kind::NonFiniteSample});
    }
    // The size test must precede the unsigned subtraction below, which would otherwise wrap; a
    // zero shift would divide by zero.
    if (samples.size() < o.frame_length || o.frame_shift == 0) {
        return std::unexpected(KaldiFbankError{KaldiFbankError::Kind::TooShort, samples.size()});
    }
    // Only whole frames count: 16000 samples with length 400 and shift 160 give 15600 / 160 + 1 =
    // 98 frames, and the last 80 samples go unused.
    std::uint64_t frames = (samples.size() - o.frame_length) / o.frame_shift + 1;
    FeatureMatrix out{std::vector<float>(frames * o.n_mels), frames, o.n_mels};
    const RealFft& fft = *fbank.fft_plan;
    RealFftBuffers buffers(fft);
    std::vector<float> frame(o.frame_length), power(fft.bins());
    auto taps = std::min({o.frame_length, static_cast<std::uint64_t>(fbank.window_values.size()), o.n_fft});
    float log_floor = std::log(o.log_floor);
    for (std::uint64_t t = 0; t < frames; ++t) {
        const float* src = samples.data() + t * o.frame_shift;
        float sum = 0.0f;
        for (std::uint64_t i = 0; i < o.frame_length; ++i) {
            frame[i] = src[i] * o.input_scale;
            sum += frame[i];
        }
        float mean = sum / static_cast<float>(o.frame_length);
        for (auto& v : frame) v -= mean;
        // Runs from the end so that frame[i - 1] still holds its unfiltered value; a forward pass
        // would feed filtered values back in.
        for (std::uint64_t i = o.frame_length - 1; i > 0; --i) frame[i] -= o.preemph_coeff * frame[i - 1];
        // The first sample stands in for its own predecessor, so a coefficient of 0.97 leaves 0.03
        // of it. This comes last because frame[1] needs the old value.
        frame[0] -= o.preemph_coeff * frame[0];
        std::fill(buffers.input.begin(), buffers.input.end(), 0.0f);
        for (std::uint64_t i = 0; i < taps; ++i) buffers.input[i] = frame[i] * fbank.window_values[i];
        VESTRAL_ASSERT(fft.forward(buffers.input, buffers.output, buffers.scratch), "kaldi fbank rfft");
        power_spectrum(buffers.output, power.data());
        float* row = out.values.data() + t * o.n_mels;
        for (std::uint64_t j = 0; j < o.n_mels; ++j) {
            const auto& filter = fbank.mel_filters[j];
            float energy = 0.0f;
            for (std::size_t m = 0; m < filter.weights.size(); ++m) energy += power[filter.first_bin + m] * filter.weights[m];
            // A NaN energy also fails the comparison and becomes the floor.
            row[j] = energy > o.log_floor ? std::log(energy) : log_floor;
        }
    }
    return out;
}

}  // namespace vestral::audio_frontend
