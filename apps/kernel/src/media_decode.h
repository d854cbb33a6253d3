#pragma once
// Audio and video files decoded with FFmpeg into the samples the recognition engine takes:
// 16 kHz, one channel, 32-bit float, from the first audio track, handed out a window at a time
// so that a long file never sits in memory whole. A NaN or infinite sample is read as silence, as is
// a float sample louder than 32768 full scales.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::kernel {

inline constexpr int kDecodeSampleRate = 16000;
inline constexpr int kMinSourceSampleRate = 1000;
inline constexpr int kMaxSourceSampleRate = 384000;
inline constexpr int kMaxSourceChannels = 64;

class MediaDecoder {
public:
    // `bytes` is the whole file and must outlive the decoder. Refuses data that is no media, has
    // no audio track, a sample rate outside 1 kHz to 384 kHz or more than 64 channels, declares
    // more than `max_seconds` of audio, or is a WAV cut short.
    static std::expected<MediaDecoder, std::string> open(std::string_view bytes, double max_seconds);
    MediaDecoder(MediaDecoder&&) noexcept;
    MediaDecoder& operator=(MediaDecoder&&) noexcept;
    ~MediaDecoder();

    // The next at most `max_samples` samples; none once the audio has ended. Refuses audio that
    // cannot be decoded, runs past `max_seconds`, or ends before the duration its container declares.
    std::expected<std::vector<float>, std::string> read(std::size_t max_samples);
    // The duration the container declares; 0 when it declares none.
    double declared_seconds() const;

private:
    struct State;
    explicit MediaDecoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The whole audio at once, for files known to be short.
std::expected<std::vector<float>, std::string> decode_media_to_mono_16k(std::string_view bytes, double max_seconds);

}  // namespace vestral::kernel
