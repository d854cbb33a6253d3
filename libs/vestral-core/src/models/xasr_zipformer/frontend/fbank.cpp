/*
 * Computes log-mel rows for a chosen range of frames of a 16 kHz stream. new_xasr_fbank_frontend
 * does the work that does not depend on the audio once: the window, the framer, the mel weights
 * and the span of positive weights in each mel row. compute_xasr_fbank_range only reads that
 * state, so one front end can serve many calls. Positions count from the start of the whole
 * stream, while `held` begins at sample `drained`; the range checks use both to tell how far the
 * stream reaches and which samples are still at hand.
 */
#include "models/xasr_zipformer/frontend/fbank.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/audio_buffer.h"
#include "audio_frontend/mel_filterbank.h"
#include "common/assert.h"

namespace vestral::models::xasr_zipformer {

namespace {

constexpr std::size_t kFft = 512, kWindow = 400;
constexpr float kPowerFloor = 1.1920929e-7f;  // 2^-23

// The window fills the first 400 entries and the rest of the 512 stay zero. Dividing by 399 rather
// than 400 makes it symmetric, falling to zero at both n = 0 and n = 399.
std::vector<float> povey_window() {
    std::vector<float> w(kFft, 0.0f);
    for (std::size_t n = 0; n < kWindow; ++n) {
        const float hann = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(n) / static_cast<float>(kWindow - 1));
        w[n] = std::pow(hann, 0.85f);
    }
    return w;
}

}  // namespace

std::string XasrFrontendError::to_string() const {
    switch (kind) {
        case Kind::NoUsableAudio: return "xasr frontend requires finite 16 kHz mono f32 audio";
        case Kind::RangeBeyondStream: return fmt::format("xasr frontend produced no fbank frames from {} samples", value);
        case Kind::SamplesDrained: return fmt::format("xasr frontend was asked for frame {} whose samples were already drained", value);
    }
    return {};
}

XasrFbankFrontend new_xasr_fbank_frontend() {
    auto framer = audio_frontend::StftFramer::create(kFft, kWindow, kXasrFbankHop, audio_frontend::PadMode::KaldiSnipEdgesFalse, povey_window());
    VESTRAL_ASSERT(framer.has_value(), "the fbank framer's fixed geometry is valid");
    XasrFbankFrontend f{std::move(*framer), {}, {}, kFft / 2 + 1};
    f.mel = audio_frontend::build_mel_filterbank({.n_fft = kFft,
                                                  .n_mels = kXasrFbankBins,
                                                  .sample_rate = 16000.0f,
                                                  .f_min = 20.0f,
                                                  .f_max = 7600.0f,
                                                  .scale = audio_frontend::MelScale::Htk});
    f.support.resize(kXasrFbankBins);
    for (std::size_t j = 0; j < kXasrFbankBins; ++j) {
        const float* row = f.mel.data() + j * f.bins;
        // `first` starts at the bin count to mark that no weight was found, and `last` is one past
        // the final positive weight: weights at bins 3 to 5 give {3, 6}. A row without any becomes
        // {0, 0}, which compute_xasr_fbank_range takes as empty.
        std::size_t first = f.bins, last = 0;
        for (std::size_t k = 0; k < f.bins; ++k) {
            if (row[k] > 0) first = std::min(first, k), last = k + 1;
        }
        f.support[j] = first == f.bins ? XasrMelSupport{} : XasrMelSupport{first, last};
    }
    return f;
}

// Half a hop is enough for a frame: 79 samples give none, 80 give one and 400 give three.
std::uint64_t xasr_fbank_frame_count(std::uint64_t samples) { return (samples + kXasrFbankHop / 2) / kXasrFbankHop; }

std::expected<std::vector<float>, XasrFrontendError> compute_xasr_fbank_range(const XasrFbankFrontend& f, std::span<const float> held,
                                                                              std::uint64_t drained, std::uint64_t first, std::uint64_t end) {
    std::uint64_t total = 0;
    if (held.empty() || __builtin_add_overflow(held.size(), drained, &total)) return std::unexpected(XasrFrontendError{XasrFrontendError::Kind::NoUsableAudio});
    if (end < first || end > xasr_fbank_frame_count(total)) return std::unexpected(XasrFrontendError{XasrFrontendError::Kind::RangeBeyondStream, total});
    // Frame t is centred at 160t + 80 and its 400-sample window starts 200 earlier, at 160t - 120,
    // so frame 1 needs samples from 40 on. Frame 0 would start before the stream; the test keeps
    // the unsigned subtraction from wrapping.
    const std::uint64_t first_needed = first * kXasrFbankHop >= 120 ? first * kXasrFbankHop - 120 : 0;
    if (first_needed < drained) return std::unexpected(XasrFrontendError{XasrFrontendError::Kind::SamplesDrained, first});
    auto power = f.framer.power_spectrogram_kaldi_snip_edges_false_range(held, drained, total, first, end);
    if (!power) return std::unexpected(XasrFrontendError{XasrFrontendError::Kind::SamplesDrained, power.error()});
    std::vector<float> out((end - first) * kXasrFbankBins);
    for (std::size_t t = 0; t < end - first; ++t) {
        const float* p = power->values.data() + t * power->n_bins;
        for (std::size_t j = 0; j < kXasrFbankBins; ++j) {
            const XasrMelSupport s = f.support[j];
            if (s.first == s.end) {
                out[t * kXasrFbankBins + j] = kXasrFbankLogFloor;
                continue;
            }
            const float* w = f.mel.data() + j * f.bins;
            float e = 0.0f;
            for (std::size_t k = s.first; k < s.end; ++k) e += w[k] * p[k];
            // The floor keeps silence away from log(0). An infinite energy passes it and stays
            // infinite, for the check after the loops to find.
            out[t * kXasrFbankBins + j] = std::log(e >= kPowerFloor ? e : kPowerFloor);
        }
    }
    // Finite samples far past full scale overflow the energies: rows no encoder can take.
    if (audio::has_non_finite_sample(out)) return std::unexpected(XasrFrontendError{XasrFrontendError::Kind::NoUsableAudio});
    return out;
}

}  // namespace vestral::models::xasr_zipformer
