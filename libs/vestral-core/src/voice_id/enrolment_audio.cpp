/*
 * Decodes a recorded WAV into float samples, and reduces a list of time stretches to the part an
 * enrolment listens to. The WAV is walked chunk by chunk to the end before its format and length
 * are judged, so fmt and data may come in either order. The two functions share no state but apply
 * the same kMaxEnrolmentSeconds limit, keeping the earliest audio.
 */
#include "voice_id/enrolment_audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace vestral::voice_id {
namespace {

// The caller makes sure that four bytes exist at `at`. Going through unsigned char keeps a byte of
// 0x80 or more from being sign-extended over the higher ones: 80 3E 00 00 gives 16000.
std::uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

std::unexpected<AudioRefusal> refuse(unsigned status, std::string_view message, std::string_view detail) {
    return std::unexpected(AudioRefusal{status, fmt::format("{} {}", message, detail)});
}

constexpr std::string_view kNotWav = "Voice ID enrollment audio was not a WAV file.";

}  // namespace

std::expected<std::vector<float>, AudioRefusal> read_enrolment_wav(std::string_view b) {
    if (b.size() < 44) return refuse(400, kNotWav, fmt::format("Expected at least 44 bytes, got {}.", b.size()));
    if (b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return refuse(400, kNotWav, "Expected RIFF/WAVE header.");
    bool have_format = false;
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::vector<std::string_view> data;
    std::size_t data_bytes = 0;
    // The subtraction cannot wrap: at starts at 12 in at least 44 bytes, and the break below
    // leaves once it passes the end. A tail of fewer than 8 bytes cannot hold a chunk header and
    // is ignored.
    for (std::size_t at = 12; b.size() - at >= 8;) {
        const std::string_view id = b.substr(at, 4);
        const std::uint64_t size = le32(b, at + 4);
        const std::size_t body = at + 8;
        if (size > b.size() - body) {
            return refuse(400, "Voice ID enrollment WAV chunks were invalid.", fmt::format("Chunk {} extends past the end of the file.", id));
        }
        if (id == "fmt ") {
            if (size < 16) return refuse(400, "Voice ID enrollment WAV fmt chunk was invalid.", fmt::format("Expected fmt chunk >= 16 bytes, got {}.", size));
            // The four reads reach up to body + 15, which the 16-byte minimum covers. If a file
            // has several fmt chunks, the last one counts.
            format = le16(b, body);
            channels = le16(b, body + 2);
            rate = le32(b, body + 4);
            bits = le16(b, body + 14);
            have_format = true;
        } else if (id == "data") {
            // Only views are kept, so several data chunks are joined later without an extra copy
            // of the bytes.
            data.push_back(b.substr(body, size));
            data_bytes += size;
        }
        // An odd chunk is followed by a pad byte that its size leaves out: 5 bytes at 20 put the
        // next header at 26. If the file ends without that pad, at lands one past the end, hence
        // the break.
        at = body + size + (size % 2);
        if (at > b.size()) break;
    }
    if (!have_format || data_bytes == 0) return refuse(400, "Voice ID enrollment WAV was missing required chunks.", "Expected fmt and data chunks.");
    if (format != 1 || channels != 1 || rate != kEnrolmentSampleRate || bits != 16) {
        return refuse(415, "Voice ID enrollment audio must be 16 kHz mono PCM16 WAV.",
                      fmt::format("Got format={}, sample_rate={}, channels={}, bits={}.", format, rate, channels, bits));
    }
    // One second is 16000 samples of 2 bytes, or 32000 bytes, so 240000 bytes are reported as
    // 7.50s.
    if (data_bytes < kMinEnrolmentWavDataBytes) {
        return refuse(422, "Voice ID enrollment recording is too short.",
                      fmt::format("Need at least 10s of WAV audio; got {:.2f}s.", static_cast<double>(data_bytes) / 32000.0));
    }
    // 600 s at 16 kHz is 9,600,000 samples; audio after that is left undecoded, not refused.
    const auto heard = static_cast<std::size_t>(kMaxEnrolmentSeconds * kEnrolmentSampleRate);
    std::vector<float> samples;
    samples.reserve(std::min(data_bytes / 2, heard));
    for (std::string_view chunk : data) {
        // A chunk's odd last byte is dropped and not paired with the next chunk's first. Dividing
        // by 32768 maps -32768 to -1 and 32767 to just under 1.
        for (std::size_t i = 0; i + 1 < chunk.size() && samples.size() < heard; i += 2) {
            samples.push_back(static_cast<float>(static_cast<std::int16_t>(le16(chunk, i))) / 32768.0f);
        }
    }
    return samples;
}

namespace {

// The earliest kMaxEnrolmentSeconds of `stretches`, which are sorted and apart.
std::vector<Interval> heard_part(std::vector<Interval> stretches) {
    double left = kMaxEnrolmentSeconds;
    std::size_t kept = 0;
    for (; kept < stretches.size() && left > 0; ++kept) {
        Interval& i = stretches[kept];
        // With [0, 400] and [500, 900], the first leaves 200 s, so the second ends at 700 and
        // later stretches are cut off by the resize.
        i.end = std::min(i.end, i.start + left);
        left -= i.end - i.start;
    }
    stretches.resize(kept);
    return stretches;
}

}  // namespace

std::expected<std::vector<Interval>, std::string> enrolment_intervals(std::span<const Interval> asked, double seconds) {
    if (asked.empty()) return heard_part({{0, seconds}});
    std::vector<Interval> sorted(asked.begin(), asked.end());
    std::ranges::sort(sorted, {}, &Interval::start);
    std::vector<Interval> out;
    for (const Interval& i : sorted) {
        if (i.start >= seconds) {
            return std::unexpected(fmt::format("the interval from {} s to {} s starts after the audio, which is {:.3f} s long", i.start, i.end, seconds));
        }
        const Interval cut{i.start, std::min(i.end, seconds)};
        // Sorting by start means only the last stretch can overlap the next. Touching ones merge
        // too, and max keeps a contained one from shortening it: [1, 5], [2, 3], [5, 8] become [1,
        // 8].
        if (!out.empty() && cut.start <= out.back().end) {
            out.back().end = std::max(out.back().end, cut.end);
        } else {
            out.push_back(cut);
        }
    }
    return heard_part(std::move(out));
}

}  // namespace vestral::voice_id
