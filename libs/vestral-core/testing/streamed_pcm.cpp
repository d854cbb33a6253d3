/*
 * Turns float samples into 16-bit PCM and runs a decode worker through one whole session. Frames
 * go in by rising sequence number, then `finish` ends the session and its updates supply the text.
 * The first refusal or worker error ends the run and is returned as text.
 */
#include "streamed_pcm.h"

#include <algorithm>
#include <cmath>

namespace vestral::testing {

std::vector<std::int16_t> pcm16_samples(std::span<const float> samples) {
    std::vector<std::int16_t> out;
    out.reserve(samples.size());
    // The upper clamp keeps 1.0 at 32767, since 32768 does not fit in 16 bits; -1.0 gives exactly
    // -32768.
    for (float s : samples) out.push_back(static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 32767.0f / 32768.0f) * 32768.0f)));
    return out;
}

std::expected<std::string, std::string> streamed_final_text(streaming::StreamingDecodeWorker& worker, std::span<const std::int16_t> samples) {
    constexpr std::size_t kFrame = 320;
    // 700 samples make two frames and leave 60 unsent.
    for (std::size_t at = 0, seq = 0; at + kFrame <= samples.size(); at += kFrame, ++seq) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = at; i < at + kFrame; ++i) {
            // Unsigned before splitting, low byte first: -2 becomes 0xFFFE, sent as FE FF.
            const auto v = static_cast<std::uint16_t>(samples[i]);
            bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        auto frame = realtime::make_realtime_audio_frame(bytes, 16000, 1, seq, seq * 20);
        if (!frame) return std::unexpected("frame " + std::to_string(seq) + " refused");
        if (auto pushed = worker.push_frame(*frame); !pushed) return std::unexpected(pushed.error().to_string());
    }
    auto finished = worker.finish();
    if (!finished) return std::unexpected(finished.error().to_string());
    std::string finals;
    for (const auto& u : *finished) {
        if (u.kind == realtime::TranscriptUpdateKind::Final) finals += u.update.text;
    }
    return finals;
}

}  // namespace vestral::testing
