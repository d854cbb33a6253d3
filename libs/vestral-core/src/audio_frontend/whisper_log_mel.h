#pragma once
// The Whisper log-mel front end: 16 kHz mono audio cut or zero-padded to target_frames * 160
// samples, a 400-point STFT with hop 160, a Slaney mel projection, log10 floored 8 decades below
// the maximum, scaled as (x + 4) / 4.
#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "audio/audio_buffer.h"
#include "execution/native_asr_error.h"
#include "tensor/host_tensor.h"

namespace vestral::audio_frontend {

inline constexpr std::size_t WHISPER_N_FFT = 400;
inline constexpr std::size_t WHISPER_HOP = 160;
inline constexpr std::size_t WHISPER_BINS = WHISPER_N_FFT / 2 + 1;
inline constexpr std::uint32_t WHISPER_SAMPLE_RATE = 16000;

struct WhisperMelFrontend {
    std::vector<float> window;       // periodic Hann of 400
    std::vector<float> mel_filters;  // n_mels rows of 201 weights
    std::size_t n_mels = 0;
    std::size_t target_frames = 0;
};

// Mel-major: row m holds the frames of mel m in time order.
struct WhisperLogMel {
    std::vector<float> values;
    std::size_t n_mels = 0;
    std::size_t n_frames = 0;
};

using execution::NativeAsrError;

std::expected<WhisperMelFrontend, NativeAsrError> whisper_mel_filters(std::size_t n_mels, std::size_t target_frames);

// The frames go to up to `threads` threads (this one among them); the values are the same on any count.
std::expected<WhisperLogMel, NativeAsrError> whisper_logmel(std::span<const float> samples, const WhisperMelFrontend& frontend,
                                                            std::size_t threads = 1);

std::expected<WhisperLogMel, NativeAsrError> whisper_frontend_entry(const audio::AudioBuffer& buffer, std::size_t n_mels,
                                                                    std::size_t target_frames, std::size_t threads = 1);

// A tensor of shape [1, n_mels, n_frames] that takes the values over.
std::expected<tensor::HostTensor, NativeAsrError> whisper_logmel_tensor(WhisperLogMel mel);

// The log-mel features of 16 kHz mono samples as a [1, n_mels, target_frames] tensor, for
// models that share Whisper's front end without its executor.
std::expected<tensor::HostTensor, NativeAsrError> whisper_logmel_features(std::span<const float> samples, std::size_t n_mels,
                                                                          std::size_t target_frames);

}  // namespace vestral::audio_frontend
