#pragma once
// The 80-bin log-mel rows the encoder reads: 25 ms Povey windows every 10 ms, centred Kaldi framing
// with mirrored edges, HTK mel triangles from 20 Hz to 7.6 kHz, a natural log floored at 2^-23.
// A stream may have drained the head of its samples; the frames are counted over the whole stream.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "audio_frontend/stft_framer.h"
#include "models/xasr_zipformer/import/metadata.h"

namespace vestral::models::xasr_zipformer {

inline constexpr std::size_t kXasrFbankHop = 160;
inline constexpr float kXasrFbankLogFloor = -15.942385f;  // ln 2^-23

struct XasrFrontendError {
    enum class Kind : std::uint8_t { NoUsableAudio, RangeBeyondStream, SamplesDrained };
    Kind kind;
    std::uint64_t value = 0;  // the stream's samples, or the frame index
    std::string to_string() const;
};

struct XasrMelSupport {
    std::size_t first = 0, end = 0;
};

struct XasrFbankFrontend {
    audio_frontend::StftFramer framer;
    std::vector<float> mel;  // 80 rows of 257 weights
    std::vector<XasrMelSupport> support;
    std::size_t bins = 257;
};

XasrFbankFrontend new_xasr_fbank_frontend();
// (N + 80) / 160 frames of a stream of N samples.
std::uint64_t xasr_fbank_frame_count(std::uint64_t samples);

// Frames [first, end) of a stream whose samples from `drained` on are held, as rows of 80 values.
std::expected<std::vector<float>, XasrFrontendError> compute_xasr_fbank_range(const XasrFbankFrontend& frontend, std::span<const float> held,
                                                                              std::uint64_t drained, std::uint64_t first_frame, std::uint64_t end_frame);

}  // namespace vestral::models::xasr_zipformer
