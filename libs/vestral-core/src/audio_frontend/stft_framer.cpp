/*
 * Cuts a signal into frames one hop apart, multiplies each by the window and turns it into a row
 * of power per FFT bin. The whole-buffer path first pads the samples and sizes the output, then
 * transforms runs of frames from that padded buffer. The range path pads nothing: it folds each
 * index outside the signal back into it while filling a frame. Both paths end in the same
 * transform step. A framer is set up once by a factory and its framing calls are const, with their
 * work buffers passed in or made per call.
 */
#include "audio_frontend/stft_framer.h"

#include <fmt/format.h>

#include <algorithm>

#include "audio/audio_buffer.h"
#include "common/assert.h"
#include "common/checked_math.h"

namespace vestral::audio_frontend {

std::string_view pad_mode_name(PadMode mode) {
    switch (mode) {
        case PadMode::ReflectCenter: return "ReflectCenter";
        case PadMode::ZeroCenter: return "ZeroCenter";
        case PadMode::KaldiSnipEdgesFalse: return "KaldiSnipEdgesFalse";
    }
    return "?";
}

std::string StftError::to_string() const {
    switch (kind) {
        case Kind::NoFrames: return fmt::format("stft framer produced no frames from {} samples", samples);
        case Kind::InvalidGeometry: return fmt::format("stft framer geometry is invalid: n_fft={}, hop={}", n_fft, hop);
        case Kind::PaddingOverflow: return fmt::format("stft centered-padding length overflowed for {} samples", samples);
        case Kind::PadModeWithoutWholeBuffer:
            return fmt::format("stft pad mode {} has no whole-buffer frame count", pad_mode_name(pad_mode));
        case Kind::NonFiniteSample: return "stft framer requires finite samples";
    }
    return {};
}

std::expected<StftFramer, StftError> StftFramer::create(std::size_t n_fft, std::size_t win_length, std::size_t hop,
                                                        PadMode pad_mode, std::vector<float> window) {
    // Only the range mode accepts a shorter window, since it limits its reads to the window's
    // length. A zero hop passes here and is refused by pad_for_frames.
    if (pad_mode != PadMode::KaldiSnipEdgesFalse && window.size() < n_fft) {
        return std::unexpected(StftError{.kind = StftError::Kind::InvalidGeometry, .n_fft = n_fft, .hop = hop});
    }
    StftFramer framer;
    framer.window_ = std::move(window);
    framer.fft_ = RealFft::shared(n_fft);
    framer.n_fft_ = n_fft;
    framer.win_length_ = win_length;
    framer.hop_ = hop;
    framer.pad_mode_ = pad_mode;
    return framer;
}

std::expected<StftFramer, StftError> StftFramer::create_centred(std::size_t n_fft, std::size_t win_length,
                                                                std::size_t hop, PadMode pad_mode,
                                                                std::span<const float> window) {
    if (window.size() > n_fft) {
        return std::unexpected(StftError{.kind = StftError::Kind::InvalidGeometry, .n_fft = n_fft, .hop = hop});
    }
    return create(n_fft, win_length, hop, pad_mode, center_window(window, n_fft));
}

void StftFramer::power_row(RealFftBuffers& buffers, float* row, const char* failure_text) const {
    VESTRAL_ASSERT(fft_->forward(buffers.input, buffers.output, buffers.scratch), failure_text);
    power_spectrum(buffers.output, row);
}

namespace {

// x[pad] .. x[1], x[0 .. n-1], x[n-2] .. : the edge sample is not repeated; a signal shorter than
// pad + 1 samples clamps the left indices to its last sample and the right ones to its first.
void reflect_pad(std::span<const float> x, std::size_t pad, float* out) {
    auto n = x.size();
    // With x = a b c d and pad = 2 the result is c b | a b c d | c b. Needs n >= 1, or n - 1
    // wraps; pad_for_frames turns empty input away first.
    for (std::size_t i = 0; i < pad; ++i) out[i] = x[std::min(n - 1, pad - i)];
    std::copy(x.begin(), x.end(), out + pad);
    for (std::size_t k = 0; k < pad; ++k) {
        // The test comes before the subtraction because n - 2 - k is unsigned and would wrap for a
        // short signal.
        auto index = n >= 2 + k ? n - 2 - k : 0;
        out[pad + n + k] = x[std::min(n - 1, index)];
    }
}

}  // namespace

std::expected<PowerSpectrogram, StftError> StftFramer::power_spectrogram(std::span<const float> samples) const {
    std::vector<float> padded;
    PowerSpectrogram out;
    if (auto ok = power_spectrogram_into(samples, padded, out); !ok) return std::unexpected(ok.error());
    return out;
}

std::expected<void, StftError> StftFramer::power_spectrogram_into(std::span<const float> samples, std::vector<float>& padded,
                                                                  PowerSpectrogram& out) const {
    // Every refusal comes before the first write, so on failure both buffers are as the caller
    // passed them.
    if (auto ok = pad_for_frames(samples, padded, out); !ok) return ok;
    power_rows(padded, 0, out.n_frames, out);
    return {};
}

std::expected<void, StftError> StftFramer::pad_for_frames(std::span<const float> samples, std::vector<float>& padded,
                                                          PowerSpectrogram& out) const {
    VESTRAL_ASSERT(pad_mode_ != PadMode::KaldiSnipEdgesFalse,
                   "StftFramer::power_spectrogram: PadMode::KaldiSnipEdgesFalse has no whole-buffer entry point -- use "
                   "power_spectrogram_kaldi_snip_edges_false_range");
    // A zero hop would divide by zero in the frame count below.
    if (n_fft_ == 0 || hop_ == 0) {
        return std::unexpected(StftError{.kind = StftError::Kind::InvalidGeometry, .n_fft = n_fft_, .hop = hop_});
    }
    auto n = samples.size();
    if (n == 0) return std::unexpected(StftError{.kind = StftError::Kind::NoFrames, .samples = 0});
    // One such sample makes every frame it reaches NaN, and the model hears noise.
    if (audio::has_non_finite_sample(samples)) {
        return std::unexpected(StftError{.kind = StftError::Kind::NonFiniteSample, .samples = n});
    }
    auto pad = n_fft_ / 2;
    auto padded_length = checked_add(n, pad).and_then([&](std::size_t v) { return checked_add(v, pad); });
    if (!padded_length) return std::unexpected(StftError{.kind = StftError::Kind::PaddingOverflow, .samples = n});
    // Keeps the unsigned subtraction in the next line from wrapping.
    if (*padded_length < n_fft_) return std::unexpected(StftError{.kind = StftError::Kind::NoFrames, .samples = n});
    // 16000 samples with n_fft = 400 and hop = 160 pad to 16400, giving 16000 / 160 + 1 = 101
    // frames. The division drops a tail too short for a further hop.
    auto n_frames = (*padded_length - n_fft_) / hop_ + 1;

    if (pad_mode_ == PadMode::ReflectCenter) {
        // No clearing needed: reflect_pad writes all pad + n + pad values.
        padded.resize(*padded_length);
        reflect_pad(samples, pad, padded.data());
    } else {
        // assign rather than resize, as a reused buffer still holds the previous call's samples.
        padded.assign(*padded_length, 0.0f);
        std::copy(samples.begin(), samples.end(), padded.begin() + static_cast<std::ptrdiff_t>(pad));
    }

    out.values.resize(n_frames * fft_->bins());  // each row written by power_rows, zeros included
    out.n_frames = n_frames;
    out.n_bins = fft_->bins();
    return {};
}

void StftFramer::power_rows(std::span<const float> padded, std::size_t begin, std::size_t end, PowerSpectrogram& out) const {
    // The last frame must end inside the buffer; testing end == 0 first keeps end - 1 from
    // wrapping.
    VESTRAL_ASSERT(end <= out.n_frames && (end == 0 || (end - 1) * hop_ + n_fft_ <= padded.size()),
                   "StftFramer::power_rows: frames past the padded buffer");
    // Each call has its own transform buffers, so runs on different threads share none and write
    // only their own rows.
    RealFftBuffers buffers(*fft_);
    const float* window = window_.data();
    for (std::size_t t = begin; t < end; ++t) {
        const float* frame = padded.data() + t * hop_;
        float* input = buffers.input.data();
        for (std::size_t i = 0; i < n_fft_; ++i) input[i] = frame[i] * window[i];
        // A silent frame's power is zero in every bin: the padding that brings a short clip to a
        // model's window costs no transforms.
        float* row = out.values.data() + t * out.n_bins;
        // Tested after windowing, so samples that the window zeroes count as silence too. The row
        // still has to be filled, because a reused output holds old power.
        if (std::all_of(input, input + n_fft_, [](float v) { return v == 0.0f; })) {
            std::fill_n(row, out.n_bins, 0.0f);
            continue;
        }
        power_row(buffers, row, "stft framer rfft");
    }
}

std::expected<PowerSpectrogram, std::size_t> StftFramer::power_spectrogram_kaldi_snip_edges_false_range(
    std::span<const float> chunk, std::size_t chunk_start, std::size_t total_len, std::size_t frame_begin,
    std::size_t frame_end) const {
    auto rows = frame_end > frame_begin ? frame_end - frame_begin : 0;
    auto n_bins = n_fft_ / 2 + 1;
    PowerSpectrogram out{std::vector<float>(rows * n_bins, 0.0f), rows, n_bins};
    if (rows == 0) return out;
    // Bounds the reads of the window and the writes to the FFT input; inputs from taps on stay
    // zero.
    auto taps = std::min({win_length_, window_.size(), n_fft_});
    RealFftBuffers buffers(*fft_);
    auto total = static_cast<std::int64_t>(total_len);
    for (auto f = frame_begin; f < frame_end; ++f) {
        // Frame f is centred at f * hop + hop / 2. With hop = 160 and a 400-sample window, frame 0
        // starts at 80 - 200 = -120, hence the signed arithmetic.
        auto s0 = static_cast<std::int64_t>(f * hop_ + hop_ / 2) - static_cast<std::int64_t>(win_length_ / 2);
        std::fill(buffers.input.begin(), buffers.input.end(), 0.0f);
        for (std::size_t i = 0; i < taps; ++i) {
            std::int64_t source = 0;
            // Reflection without repeating the edge has period 2 * (total - 1), and folds as often
            // as needed. For total = 5 the period is 8: position -2 becomes 6, then 8 - 6 = 2, and
            // position 5 becomes 3. A single sample would make the period zero, so it always reads
            // index 0.
            if (total > 1) {
                auto period = 2 * (total - 1);
                auto r = (s0 + static_cast<std::int64_t>(i)) % period;
                if (r < 0) r += period;
                source = r <= total - 1 ? r : period - r;
            }
            // Tested on the folded index: frame 0 above reads from 120 down to 0, so it needs a
            // chunk starting at 0. Rows already computed are discarded.
            if (source < static_cast<std::int64_t>(chunk_start)) return std::unexpected(f);
            auto offset = static_cast<std::size_t>(source) - chunk_start;
            // The caller's chunk must reach the end of the signal; never read past it.
            VESTRAL_ASSERT(offset < chunk.size(), "stft framer kaldi-range chunk does not reach the signal end");
            buffers.input[i] = window_[i] * chunk[offset];
        }
        power_row(buffers, out.values.data() + (f - frame_begin) * n_bins, "stft framer kaldi-range rfft");
    }
    return out;
}

std::vector<float> center_window(std::span<const float> window, std::size_t n_fft) {
    VESTRAL_ASSERT(window.size() <= n_fft, "centred window is longer than n_fft");
    std::vector<float> out(n_fft, 0.0f);
    // When the difference is odd the extra zero goes at the end: 3 values in 6 get one zero before
    // and two after.
    std::copy(window.begin(), window.end(), out.begin() + static_cast<std::ptrdiff_t>((n_fft - window.size()) / 2));
    return out;
}

}  // namespace vestral::audio_frontend
