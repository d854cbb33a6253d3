#include "audio_frontend/whisper_log_mel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "audio_frontend/mel_filterbank.h"
#include "audio_frontend/spectral_steps.h"
#include "audio_frontend/stft_framer.h"
#include "common/checked_math.h"
#include "common/env.h"
#include "common/row_products.h"
#include "tensor/host_linear.h"

namespace vestral::audio_frontend {

namespace {

std::unexpected<NativeAsrError> whisper_mel_failed(std::string message) {
    return std::unexpected(NativeAsrError::session_failed(std::move(message)));
}

std::expected<void, NativeAsrError> check_whisper_mel_config(std::size_t n_mels, std::size_t target_frames) {
    if (n_mels == 0) return std::unexpected(NativeAsrError::model_pack_unsupported("Whisper frontend requires num_mel_bins > 0"));
    if (target_frames == 0) {
        return std::unexpected(NativeAsrError::model_pack_unsupported("Whisper frontend requires target_frames > 0"));
    }
    return {};
}

std::vector<float> whisper_hann_window() {
    std::vector<float> out(WHISPER_N_FFT);
    for (std::size_t n = 0; n < out.size(); ++n) out[n] = 0.5f - 0.5f * std::cos(static_cast<float>(n) * 0.015707964f);
    return out;
}

void write_whisper_mel_trace(const WhisperLogMel& mel) {
    if (!env_var("VESTRAL_WHISPER_MEL_TRACE")) return;
    std::string first;
    for (std::size_t i = 0; i < std::min<std::size_t>(12, mel.values.size()); ++i) {
        first += fmt::format("{}{:.6f}", i == 0 ? "" : ",", mel.values[i]);
    }
    float min = std::numeric_limits<float>::infinity(), max = -std::numeric_limits<float>::infinity(), abs_sum = 0.0f;
    for (float v : mel.values) {
        if (v < min) min = v;
        if (v > max) max = v;
        abs_sum += std::fabs(v);
    }
    float mean_abs = mel.values.empty() ? 0.0f : abs_sum / static_cast<float>(mel.values.size());
    auto line = fmt::format("vestral_whisper_mel_trace n_mels={} n_frames={} first_mel_major={} min={:.6f} max={:.6f} mean_abs={:.6f}\n",
                            mel.n_mels, mel.n_frames, first, min, max, mean_abs);
    std::fputs(line.c_str(), stderr);
}

// The buffers of one call: several megabytes, whose fresh pages cost more than the transforms of a
// short clip. Callers run the front end on threads of their own, so one set is kept for the
// process and lent to one call at a time; a call that finds it lent uses a set of its own. A set
// grown past a 30 s window (a pack may ask for a longer one) is not kept.
struct WhisperMelScratch {
    std::vector<float> audio;   // the samples cut or zero-padded to the window
    std::vector<float> padded;  // the same reflect-padded for the STFT
    PowerSpectrogram power;
};

constexpr std::size_t kKeptWindowSamples = 30 * WHISPER_SAMPLE_RATE;

class LentMelScratch {
public:
    LentMelScratch() {
        std::lock_guard lock(mutex_);
        scratch_ = std::move(idle_);
        if (!scratch_) scratch_ = std::make_unique<WhisperMelScratch>();
    }
    ~LentMelScratch() {
        std::lock_guard lock(mutex_);
        if (!idle_ && scratch_->audio.size() <= kKeptWindowSamples) idle_ = std::move(scratch_);
    }
    LentMelScratch(const LentMelScratch&) = delete;
    LentMelScratch& operator=(const LentMelScratch&) = delete;
    WhisperMelScratch& operator*() { return *scratch_; }

private:
    static inline std::mutex mutex_;
    static inline std::unique_ptr<WhisperMelScratch> idle_;
    std::unique_ptr<WhisperMelScratch> scratch_;
};

// A run of frames one thread takes.
struct FrameRange {
    std::size_t begin = 0, end = 0;
};

// Below this many frames a thread of its own costs more than it saves: a frame's transform,
// projection and logs take about 1.5 µs, a thread's start and join tens.
constexpr std::size_t kFramesPerThread = 128;

// The frames whose windows read any of the window's samples that are not zero: every later frame
// reads only zeros, the clip's padding to the window, so its power row is neither written nor read
// and its values are the log of silence.
// (Sound in the stretch that the end's reflection repeats makes every frame audible, as the window
// is a whole number of hops.)
std::size_t audible_frames(std::span<const float> audio, std::size_t kept, std::size_t frames) {
    std::size_t sounding = kept;  // one past the last sample that is not zero; the rest are zeros
    while (sounding > 0 && audio[sounding - 1] == 0.0f) --sounding;
    if (sounding == 0) return 0;
    return std::min(frames, (WHISPER_N_FFT / 2 + sounding - 1) / WHISPER_HOP + 1);
}

// Frames `r` of the window: their power rows, then the rows up to the run's last one with any
// power projected and their logs written into the mel-major output; returns the largest of those
// logs (-inf: none). Rows past that one project to zeros, whose log (-10, the least any value
// takes) the output already holds.
std::expected<float, NativeAsrError> log_mel_rows(const StftFramer& framer, std::span<const float> padded, PowerSpectrogram& power,
                                                  const tensor::HostTensor& filters, FrameRange r, WhisperLogMel& out) {
    framer.power_rows(padded, r.begin, r.end, power);
    auto silent = [&](std::size_t t) {
        const float* row = power.values.data() + t * WHISPER_BINS;
        return std::all_of(row, row + WHISPER_BINS, [](float v) { return v == 0.0f; });
    };
    std::size_t end = r.end;
    while (end > r.begin && silent(end - 1)) --end;
    float max = -std::numeric_limits<float>::infinity();
    if (end == r.begin) return max;
    const std::size_t rows = end - r.begin;
    std::uint64_t shape[] = {rows, WHISPER_BINS};
    auto strides = tensor::new_contiguous_host_tensor(shape);
    auto p = strides ? tensor::borrow_host_tensor({rows, WHISPER_BINS}, std::move(*strides),
                                                  std::span<const float>(power.values).subspan(r.begin * WHISPER_BINS, rows * WHISPER_BINS))
                     : std::unexpected(strides.error());
    if (!p) return whisper_mel_failed(fmt::format("Whisper frontend power spectrogram view failed: {}", p.error().to_string()));
    auto projected = tensor::host_linear(*p, filters, std::nullopt);
    if (!projected) return whisper_mel_failed(fmt::format("Whisper frontend mel projection failed: {}", projected.error().to_string()));
    for (std::size_t t = r.begin; t < end; ++t) {
        for (std::size_t m = 0; m < out.n_mels; ++m) {
            const float v = whisper_log10((*projected)[(t - r.begin) * out.n_mels + m]);
            out.values[m * out.n_frames + t] = v;
            if (v > max) max = v;
        }
    }
    return max;
}

}  // namespace

std::expected<WhisperMelFrontend, NativeAsrError> whisper_mel_filters(std::size_t n_mels, std::size_t target_frames) {
    if (auto ok = check_whisper_mel_config(n_mels, target_frames); !ok) return std::unexpected(ok.error());
    // n_mels comes from the pack: refuse a filter matrix the projection would refuse before building it.
    std::uint64_t filter_shape[] = {n_mels, WHISPER_BINS};
    if (auto strides = tensor::new_contiguous_host_tensor(filter_shape); !strides) {
        return whisper_mel_failed(fmt::format("Whisper frontend mel filter view failed: {}", strides.error().to_string()));
    }
    auto filters = build_mel_filterbank(
        {WHISPER_N_FFT, n_mels, 16000.0f, 0.0f, 8000.0f, MelScale::Slaney, true});
    return WhisperMelFrontend{whisper_hann_window(), std::move(filters), n_mels, target_frames};
}

std::expected<WhisperLogMel, NativeAsrError> whisper_logmel(std::span<const float> samples, const WhisperMelFrontend& frontend,
                                                            std::size_t threads) {
    if (samples.empty()) return whisper_mel_failed("Whisper frontend requires at least one audio sample");
    if (audio::has_non_finite_sample(samples)) {
        return whisper_mel_failed("Whisper frontend input contains non-finite samples");
    }
    if (auto ok = check_whisper_mel_config(frontend.n_mels, frontend.target_frames); !ok) return std::unexpected(ok.error());
    auto frames = frontend.target_frames;
    auto length = checked_mul(frames, WHISPER_HOP);
    if (!length) return whisper_mel_failed("Whisper frontend target frame count overflows audio length");
    // target_frames comes from the pack: refuse a power matrix the projection would refuse before
    // allocating the padded audio.
    std::uint64_t power_shape[] = {frames, WHISPER_BINS};
    if (auto strides = tensor::new_contiguous_host_tensor(power_shape); !strides) {
        return whisper_mel_failed(fmt::format("Whisper frontend power spectrogram view failed: {}", strides.error().to_string()));
    }

    LentMelScratch lent;
    auto& scratch = *lent;
    auto& audio = scratch.audio;
    auto kept = std::min(samples.size(), *length);
    audio.resize(*length);
    std::copy_n(samples.begin(), kept, audio.begin());
    std::fill(audio.begin() + static_cast<std::ptrdiff_t>(kept), audio.end(), 0.0f);
    auto framer = StftFramer::create(WHISPER_N_FFT, WHISPER_N_FFT, WHISPER_HOP,
                                                     PadMode::ReflectCenter, frontend.window);
    if (!framer) return whisper_mel_failed(fmt::format("Whisper frontend STFT failed: {}", framer.error().to_string()));
    auto* power = &scratch.power;
    if (auto ok = framer->pad_for_frames(audio, scratch.padded, *power); !ok) {
        return whisper_mel_failed(fmt::format("Whisper frontend STFT failed: {}", ok.error().to_string()));
    }
    if (power->n_frames <= frames) {
        return whisper_mel_failed(fmt::format("Whisper frontend produced {} spectrogram frames, expected more than {}",
                                          power->n_frames, frames));
    }
    std::uint64_t filter_shape[] = {frontend.n_mels, WHISPER_BINS};
    auto filter_strides = tensor::new_contiguous_host_tensor(filter_shape);
    auto f = filter_strides ? tensor::borrow_host_tensor({frontend.n_mels, WHISPER_BINS}, std::move(*filter_strides), frontend.mel_filters)
                            : std::unexpected(filter_strides.error());
    if (!f) return whisper_mel_failed(fmt::format("Whisper frontend mel filter view failed: {}", f.error().to_string()));

    // Frames without power, and those past the audible ones, keep the log of silence.
    WhisperLogMel out{std::vector<float>(frames * frontend.n_mels, whisper_log10(0.0f)), frontend.n_mels, frames};
    // The audible frames cut evenly into runs, one per thread up to `threads`. Only where the work
    // goes: every frame comes out the same; of several failures the earliest run's is reported.
    const std::size_t audible = audible_frames(audio, kept, frames);
    std::mutex merge;
    float max = -std::numeric_limits<float>::infinity();
    std::optional<std::pair<std::size_t, NativeAsrError>> failure;
    for_thread_parts(audible, std::clamp<std::size_t>(audible / kFramesPerThread, 1, std::max<std::size_t>(threads, 1)),
                     [&](std::uint64_t begin, std::uint64_t end) {
                         std::expected<float, NativeAsrError> part;
                         try {
                             part = log_mel_rows(*framer, scratch.padded, *power, *f, {begin, end}, out);
                         } catch (const std::exception& e) {
                             part = whisper_mel_failed(fmt::format("Whisper frontend part failed: {}", e.what()));
                         }
                         std::lock_guard lock(merge);
                         if (!part && (!failure || begin < failure->first)) failure.emplace(begin, std::move(part.error()));
                         if (part && *part > max) max = *part;
                     });
    if (failure) return std::unexpected(std::move(failure->second));
    whisper_log_floor(out.values, max);
    write_whisper_mel_trace(out);
    return out;
}

std::expected<WhisperLogMel, NativeAsrError> whisper_frontend_entry(const audio::AudioBuffer& buffer, std::size_t n_mels,
                                                                    std::size_t target_frames, std::size_t threads) {
    if (buffer.sample_rate_hz != WHISPER_SAMPLE_RATE) {
        return whisper_mel_failed(fmt::format("Whisper frontend requires sample_rate_hz={}, got {}", WHISPER_SAMPLE_RATE,
                                          buffer.sample_rate_hz));
    }
    if (buffer.channels != 1) {
        return whisper_mel_failed(fmt::format("Whisper frontend requires channels={}, got {}", 1, buffer.channels));
    }
    auto frontend = whisper_mel_filters(n_mels, target_frames);
    if (!frontend) return std::unexpected(frontend.error());
    return whisper_logmel(audio::audio_samples_slice(buffer.samples), *frontend, threads);
}

std::expected<tensor::HostTensor, NativeAsrError> whisper_logmel_tensor(WhisperLogMel mel) {
    auto count = checked_mul(mel.n_mels, mel.n_frames);
    if (!count) return whisper_mel_failed("Whisper mel feature shape overflows value count");
    if (*count != mel.values.size()) {
        return whisper_mel_failed(fmt::format("Whisper mel feature value count mismatch: got {}, expected {}", mel.values.size(), *count));
    }
    auto tensor = tensor::host_tensor_from_values({1, mel.n_mels, mel.n_frames}, std::move(mel.values));
    if (!tensor) {
        return whisper_mel_failed(fmt::format("Whisper frontend could not materialize log-mel tensor: {}", tensor.error().to_string()));
    }
    return std::move(*tensor);
}

std::expected<tensor::HostTensor, NativeAsrError> whisper_logmel_features(std::span<const float> samples, std::size_t n_mels,
                                                                          std::size_t target_frames) {
    auto frontend = whisper_mel_filters(n_mels, target_frames);
    if (!frontend) return std::unexpected(frontend.error());
    auto mel = whisper_logmel(samples, *frontend);
    if (!mel) return std::unexpected(mel.error());
    return whisper_logmel_tensor(std::move(*mel));
}

}  // namespace vestral::audio_frontend
