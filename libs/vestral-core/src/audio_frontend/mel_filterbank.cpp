/*
 * Computes mel filter weights as a dense matrix, filter after filter, by one of three routines
 * picked from the configured scale. Each routine spaces n_mels + 2 points evenly in mel, so that
 * filter m rises from point m to m + 1 and falls to m + 2, sharing edges with its neighbours. Two
 * routines convert the points back to Hz and draw the triangles there, while the third maps the
 * bins to mel and compares on that axis. Rearranging the arithmetic can change the rounded weights
 * even where the formulas are equal.
 */
#include "audio_frontend/mel_filterbank.h"

#include <cmath>

namespace vestral::audio_frontend {

float htk_mel(float hz) { return 1127.0f * std::log(1.0f + hz / 700.0f); }

namespace {

float htk_hz(float mel) { return 700.0f * (std::exp(mel / 1127.0f) - 1.0f); }

// Slaney scale: linear below 1000 Hz (step Hz per mel), logarithmic above; the constants are 200/3,
// 1000/(200/3) and ln(6.4)/27 rounded to each precision.
template <class T>
struct Slaney;
template <>
struct Slaney<float> {
    static constexpr float step = 66.666664f, brk = 15.000001f, log_step = 0.068751775f;
};
template <>
struct Slaney<double> {
    static constexpr double step = 66.66666666666667, brk = 14.999999999999998, log_step = 0.06875177742094912;
};

template <class T>
T slaney_mel(T hz) {
    using C = Slaney<T>;
    // Exactly 1000 Hz takes this branch, where the logarithm is zero and the result is brk; the
    // inverse switches at the same mel value.
    if (hz >= T(1000)) return C::brk + std::log(hz / T(1000)) / C::log_step;
    return hz / C::step;
}

template <class T>
T slaney_hz(T mel) {
    using C = Slaney<T>;
    if (mel >= C::brk) return T(1000) * std::exp((mel - C::brk) * C::log_step);
    return C::step * mel;
}

// The smaller slope, NaN lower slope giving the upper one, then clipped at zero.
template <class T>
T triangle(T lower, T upper) {
    // Comparisons with NaN are false, so a NaN lower slope, as 0/0 gives for a zero-width side,
    // needs its own test. If the chosen slope is itself NaN, the clip below turns it into zero.
    T w = (std::isnan(lower) || upper < lower) ? upper : lower;
    return w > T(0) ? w : T(0);
}

std::vector<float> build_htk_mel_axis(const MelFilterbankConfig& config, std::size_t n_bins) {
    std::vector<float> out(config.n_mels * n_bins, 0.0f);
    // The bin width is rounded once here and then multiplied by k, whereas the Hz-axis routines
    // multiply first and divide last.
    float delta = config.sample_rate / static_cast<float>(config.n_fft);
    float m_lo = htk_mel(config.f_min), m_hi = htk_mel(config.f_max);
    float step = (m_hi - m_lo) / static_cast<float>(config.n_mels + 1);
    for (std::size_t m = 0; m < config.n_mels; ++m) {
        float left = static_cast<float>(m) * step + m_lo;
        float center = static_cast<float>(m + 1) * step + m_lo;
        float right = static_cast<float>(m + 2) * step + m_lo;
        for (std::size_t k = 0; k < n_bins; ++k) {
            float u = htk_mel(static_cast<float>(k) * delta);
            // A bin exactly on an outer edge gets no weight, which lets the sparse Kaldi filters
            // start and stop at the first and last positive weight.
            if (!(left < u && u < right)) continue;
            out[m * n_bins + k] = u <= center ? (u - left) / (center - left) : (right - u) / (right - center);
        }
    }
    return out;
}

std::vector<float> build_slaney_f64(const MelFilterbankConfig& config, std::size_t n_bins) {
    std::vector<float> out(config.n_mels * n_bins, 0.0f);
    auto sr = static_cast<double>(config.sample_rate);
    std::vector<double> freq(n_bins);
    for (std::size_t k = 0; k < n_bins; ++k) freq[k] = (static_cast<double>(k) * sr) / static_cast<double>(config.n_fft);
    double m_lo = slaney_mel<double>(config.f_min), m_hi = slaney_mel<double>(config.f_max);
    std::size_t points = config.n_mels + 2;
    std::vector<double> h(points), fdiff(points - 1);
    for (std::size_t i = 0; i < points; ++i) {
        h[i] = slaney_hz<double>(m_lo + (static_cast<double>(i) * (m_hi - m_lo)) / static_cast<double>(points - 1));
    }
    for (std::size_t i = 0; i + 1 < points; ++i) fdiff[i] = h[i + 1] - h[i];
    for (std::size_t m = 0; m < config.n_mels; ++m) {
        // A triangle of height 1 has an area of half its base, so this factor brings the area to
        // 1: a 200 Hz base gives a peak of 0.01.
        double norm = 2.0 / (h[m + 2] - h[m]);
        for (std::size_t k = 0; k < n_bins; ++k) {
            double lower = -(h[m] - freq[k]) / fdiff[m];
            double upper = (h[m + 2] - freq[k]) / fdiff[m + 1];
            // The slopes and the scaling stay in double; the product is rounded to float once,
            // here.
            out[m * n_bins + k] = static_cast<float>(triangle(lower, upper) * norm);
        }
    }
    return out;
}

}  // namespace

std::vector<float> build_mel_filterbank_f32(const MelFilterbankConfig& config, std::size_t n_bins, bool normalise) {
    std::vector<float> out(config.n_mels * n_bins, 0.0f);
    bool slaney = config.scale == MelScale::Slaney;
    auto to_mel = slaney ? slaney_mel<float> : htk_mel;
    auto to_hz = slaney ? slaney_hz<float> : htk_hz;
    auto n_fft = static_cast<float>(config.n_fft);
    std::vector<float> freq(n_bins);
    // At 16000 Hz with a 512-point FFT, bin k lies at k * 31.25 Hz.
    for (std::size_t k = 0; k < n_bins; ++k) freq[k] = (static_cast<float>(k) * config.sample_rate) / n_fft;
    float m_lo = to_mel(config.f_min), m_hi = to_mel(config.f_max);
    float span = m_hi - m_lo;
    auto d = static_cast<float>(config.n_mels + 1);
    std::vector<float> h(config.n_mels + 2);
    for (std::size_t i = 0; i < h.size(); ++i) {
        auto fi = static_cast<float>(i);
        // Both forms run from m_lo at i = 0 to about m_hi at i = n_mels + 1, but they round
        // differently in between.
        float p = config.fraction_first ? (fi / d) * span + m_lo : (fi * span) / d + m_lo;
        h[i] = to_hz(p);
    }
    for (std::size_t m = 0; m < config.n_mels; ++m) {
        float norm = 2.0f / (h[m + 2] - h[m]);
        for (std::size_t k = 0; k < n_bins; ++k) {
            float lower = (freq[k] - h[m]) / (h[m + 1] - h[m]);
            float upper = (h[m + 2] - freq[k]) / (h[m + 2] - h[m + 1]);
            float w = triangle(lower, upper);
            out[m * n_bins + k] = normalise ? w * norm : w;
        }
    }
    return out;
}

// Normalisation follows from the scale here, so Slaney weights are area-scaled and Htk peaks stay
// near 1; callers of the f32 routine choose it themselves.
std::vector<float> build_mel_filterbank(const MelFilterbankConfig& config) {
    auto n_bins = config.n_fft / 2 + 1;
    switch (config.scale) {
        case MelScale::Slaney: return build_mel_filterbank_f32(config, n_bins, true);
        case MelScale::Htk: return build_mel_filterbank_f32(config, n_bins, false);
        case MelScale::HtkMelAxis: return build_htk_mel_axis(config, n_bins);
        case MelScale::SlaneyF64: return build_slaney_f64(config, n_bins);
    }
    // Reached only for a value outside the enumerators, which yields an empty matrix.
    return {};
}

}  // namespace vestral::audio_frontend
