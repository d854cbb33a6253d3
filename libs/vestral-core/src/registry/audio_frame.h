#pragma once
// Realtime audio frames and the continuity rule every streaming driver applies to them:
// sequence numbers follow each other without gaps and each frame starts where the last ended.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vestral::realtime {

// 16 kHz mono PCM16 with its place on the session's time line. Built only through
// make_realtime_audio_frame, so the duration is always a whole number of milliseconds.
struct RealtimeAudioFrame {
    std::vector<int16_t> samples;
    uint64_t seq = 0;
    uint64_t start_ms = 0;
    uint32_t sample_rate_hz = 16000;

    uint32_t duration_ms() const;
};

inline constexpr uint32_t kRealtimeSampleRateHz = 16000;
inline constexpr uint32_t kSupportedFrameDurationsMs[] = {10, 20, 30};

struct RealtimeAudioFrameError {
    // Wide enough for any value a client sends: the refusal names the value, not a cut of it.
    struct UnsupportedSampleRate { uint64_t sample_rate_hz; };
    struct UnsupportedChannelCount { uint64_t channels; };
    struct UnsupportedFrameDuration { uint64_t duration_ms; std::vector<uint32_t> supported_ms; };
    struct NonIntegralFrameDuration { uint64_t sample_count; uint32_t sample_rate_hz; };
    struct OddPcm16ByteLength { uint64_t byte_len; };
    std::variant<UnsupportedSampleRate, UnsupportedChannelCount, UnsupportedFrameDuration, NonIntegralFrameDuration,
                 OddPcm16ByteLength>
        kind;
};

std::string fmt_realtime_frame_error(const RealtimeAudioFrameError& error);
// One member named after the variant holding the variant's fields, as compact JSON.
std::string serialize_realtime_frame_error(const RealtimeAudioFrameError& error);

// Builds a frame from PCM16 little-endian bytes, refusing anything but whole-millisecond 16 kHz mono.
std::expected<RealtimeAudioFrame, RealtimeAudioFrameError> make_realtime_audio_frame(std::span<const uint8_t> pcm16le,
                                                                                     uint32_t sample_rate_hz, uint16_t channels,
                                                                                     uint64_t seq, uint64_t start_ms);

struct RealtimeFrameContinuity {
    std::optional<uint64_t> first_start_ms;
    std::optional<uint64_t> next_seq;
    std::optional<uint64_t> next_start_ms;
    std::vector<int16_t> samples;

    // Forgets the utterance but keeps the sample storage.
    void clear();
};

struct FrameJump {
    enum class Kind : uint8_t { Sequence, StartTime };
    Kind kind;
    uint64_t expected = 0;
    uint64_t got = 0;
    std::string message() const;
};

// A refused frame leaves the state unchanged.
std::optional<FrameJump> accept_realtime_frame(RealtimeFrameContinuity& continuity, const RealtimeAudioFrame& frame);

}  // namespace vestral::realtime
