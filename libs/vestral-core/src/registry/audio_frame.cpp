/*
 * Builds audio frames from raw PCM bytes, checks that successive frames join up, and renders
 * refusals as text or JSON. Construction guarantees a whole number of milliseconds, and the
 * duration and continuity code rely on that. The continuity state collects the samples of accepted
 * frames until its owner clears them. Both error renderers visit the variant with one handler per
 * alternative, so adding an alternative without a handler fails to compile.
 */
#include "registry/audio_frame.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "common/assert.h"
#include "common/overloaded.h"

namespace vestral::realtime {

std::string fmt_realtime_frame_error(const RealtimeAudioFrameError& error) {
    return std::visit(
        Overloaded{
            [](const RealtimeAudioFrameError::UnsupportedSampleRate& e) {
                return fmt::format("Unsupported realtime sample rate {} Hz. V48O accepts normalized 16 kHz audio only.", e.sample_rate_hz);
            },
            [](const RealtimeAudioFrameError::UnsupportedChannelCount& e) {
                return fmt::format("Unsupported realtime channel count {}. V48O accepts normalized mono audio only.", e.channels);
            },
            [](const RealtimeAudioFrameError::UnsupportedFrameDuration& e) {
                return fmt::format("Unsupported realtime frame duration {} ms. Use one of: [{}].", e.duration_ms,
                                   fmt::join(e.supported_ms, ", "));
            },
            [](const RealtimeAudioFrameError::NonIntegralFrameDuration& e) {
                return fmt::format("Realtime frame sample count {} is not an exact millisecond duration at {} Hz.", e.sample_count,
                                   e.sample_rate_hz);
            },
            [](const RealtimeAudioFrameError::OddPcm16ByteLength& e) {
                return fmt::format("PCM16LE audio requires an even byte length, got {} bytes.", e.byte_len);
            },
        },
        error.kind);
}

// Doubled braces are the formatter's escape for literal ones, so an odd length of 3 gives
// {"OddPcm16ByteLength":{"byte_len":3}}. The values are all numbers, so nothing needs JSON
// escaping.
std::string serialize_realtime_frame_error(const RealtimeAudioFrameError& error) {
    return std::visit(
        Overloaded{
            [](const RealtimeAudioFrameError::UnsupportedSampleRate& e) {
                return fmt::format(R"({{"UnsupportedSampleRate":{{"sample_rate_hz":{}}}}})", e.sample_rate_hz);
            },
            [](const RealtimeAudioFrameError::UnsupportedChannelCount& e) {
                return fmt::format(R"({{"UnsupportedChannelCount":{{"channels":{}}}}})", e.channels);
            },
            [](const RealtimeAudioFrameError::UnsupportedFrameDuration& e) {
                return fmt::format(R"({{"UnsupportedFrameDuration":{{"duration_ms":{},"supported_ms":[{}]}}}})", e.duration_ms,
                                   fmt::join(e.supported_ms, ","));
            },
            [](const RealtimeAudioFrameError::NonIntegralFrameDuration& e) {
                return fmt::format(R"({{"NonIntegralFrameDuration":{{"sample_count":{},"sample_rate_hz":{}}}}})", e.sample_count,
                                   e.sample_rate_hz);
            },
            [](const RealtimeAudioFrameError::OddPcm16ByteLength& e) {
                return fmt::format(R"({{"OddPcm16ByteLength":{{"byte_len":{}}}}})", e.byte_len);
            },
        },
        error.kind);
}

// Checks run in a fixed order, so input with several problems reports only the first: byte length,
// sample rate, channels, then duration. The list of supported durations is not consulted here, so
// 240 samples pass as 15 ms. Empty input passes too and gives a frame of 0 ms.
std::expected<RealtimeAudioFrame, RealtimeAudioFrameError> make_realtime_audio_frame(std::span<const uint8_t> pcm16le,
                                                                                     uint32_t sample_rate_hz, uint16_t channels,
                                                                                     uint64_t seq, uint64_t start_ms) {
    using E = RealtimeAudioFrameError;
    if (pcm16le.size() % 2 != 0) return std::unexpected(E{E::OddPcm16ByteLength{pcm16le.size()}});
    if (sample_rate_hz != kRealtimeSampleRateHz) return std::unexpected(E{E::UnsupportedSampleRate{sample_rate_hz}});
    if (channels != 1) return std::unexpected(E{E::UnsupportedChannelCount{channels}});
    const uint64_t count = pcm16le.size() / 2;
    // At 16 kHz a millisecond is 16 samples: 160 samples leave no remainder and make 10 ms, while
    // 100 samples leave 4000 and are refused. The rate check above also keeps the divisor from
    // being zero.
    if (count * 1000 % sample_rate_hz != 0) return std::unexpected(E{E::NonIntegralFrameDuration{count, sample_rate_hz}});
    RealtimeAudioFrame frame{.samples = {}, .seq = seq, .start_ms = start_ms, .sample_rate_hz = sample_rate_hz};
    frame.samples.reserve(count);
    // Joins the bytes low first by arithmetic, so the result depends on neither host byte order
    // nor alignment. The bytes 0x00 0x80 form 0x8000, which becomes -32768.
    for (size_t i = 0; i < count; ++i)
        frame.samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(pcm16le[2 * i] | (pcm16le[2 * i + 1] << 8))));
    return frame;
}

// For 320 samples at 16000 Hz this is 320000 / 16000 = 20. The fields are public, so a frame
// altered after construction can trip the assertion.
uint32_t RealtimeAudioFrame::duration_ms() const {
    const uint64_t scaled = static_cast<uint64_t>(samples.size()) * 1000;
    VESTRAL_ASSERT(sample_rate_hz != 0 && scaled % sample_rate_hz == 0, "RealtimeAudioFrame is validated at construction");
    return static_cast<uint32_t>(scaled / sample_rate_hz);
}

// With the expected values gone, the next frame is accepted at any sequence number and start time
// and sets a new first start.
void RealtimeFrameContinuity::clear() {
    first_start_ms.reset();
    next_seq.reset();
    next_start_ms.reset();
    samples.clear();
}

std::string FrameJump::message() const {
    if (kind == Kind::Sequence) return fmt::format("realtime audio frame sequence jumped: expected seq={}, got seq={}", expected, got);
    return fmt::format("realtime audio frame start time jumped: expected start_ms={}, got start_ms={}", expected, got);
}

// Both comparisons and the duration come before the first write, which is what leaves a refused
// frame without effect. A frame wrong in both respects is reported as a sequence jump. With no
// expectation set yet, the frame is taken as the starting point.
std::optional<FrameJump> accept_realtime_frame(RealtimeFrameContinuity& continuity, const RealtimeAudioFrame& frame) {
    if (continuity.next_seq && *continuity.next_seq != frame.seq)
        return FrameJump{FrameJump::Kind::Sequence, *continuity.next_seq, frame.seq};
    if (continuity.next_start_ms && *continuity.next_start_ms != frame.start_ms)
        return FrameJump{FrameJump::Kind::StartTime, *continuity.next_start_ms, frame.start_ms};
    const uint32_t duration = frame.duration_ms();
    // Set once per utterance; later frames leave it alone until clear.
    if (!continuity.first_start_ms) continuity.first_start_ms = frame.start_ms;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // At the maximum the expected number stays there instead of wrapping to 0.
    continuity.next_seq = frame.seq == kMax ? kMax : frame.seq + 1;
    // Compares against the remaining room because the sum itself could overflow. A 20 ms frame at
    // 1000 expects the next at 1020.
    continuity.next_start_ms = frame.start_ms > kMax - duration ? kMax : frame.start_ms + duration;
    // Appends without a bound, so the caller has to drain the buffer, as the transducer session
    // does after each accepted frame.
    continuity.samples.insert(continuity.samples.end(), frame.samples.begin(), frame.samples.end());
    return std::nullopt;
}

}  // namespace vestral::realtime
