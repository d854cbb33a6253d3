/*
 * Walks the chunks of a RIFF WAVE file to its data, accepts just one exact sample format, and
 * converts ranges of those samples to floats. The samples come back as a view into the caller's
 * bytes, so the file must outlive it. Doubtful input gives none instead of a partial result.
 */
#include "pcm_wav.h"

#include <cstdint>

namespace vestral::kernel {
namespace {

std::uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

std::optional<WavData> wav_data_chunk(std::string_view file) {
    if (file.size() < 12 || file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WAVE") return std::nullopt;
    std::string_view format;
    // The subtraction cannot wrap: `at` starts within the 12 bytes checked above and is tested
    // against the file's size after each step.
    for (std::size_t at = 12; file.size() - at >= 8;) {
        const std::string_view id = file.substr(at, 4);
        const std::uint32_t size = le32(file, at + 4);
        const std::size_t body = at + 8;
        // Returned before the size check, so a file cut short still reports its data chunk; the
        // caller compares `declared` with what is there.
        if (id == "data") return WavData{format, body, size};
        if (size > file.size() - body) return std::nullopt;
        if (id == "fmt ") format = file.substr(body, size);
        at = body + size + (size & 1);  // chunks are padded to an even size
        if (at > file.size()) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string_view> pcm16_mono_16k_samples(std::string_view file) {
    const auto wav = wav_data_chunk(file);
    if (!wav) return std::nullopt;
    const std::string_view f = wav->format;
    // The length test comes first, since the format is empty when no such chunk preceded the data.
    // The byte rate must agree: 16000 samples of 2 bytes are 32000.
    const bool format_ok = f.size() >= 16 && le16(f, 0) == 1 && le16(f, 2) == 1 && le32(f, 4) == 16000 && le32(f, 8) == 32000 &&
                           le16(f, 12) == 2 && le16(f, 14) == 16;
    if (!format_ok || wav->declared % 2 != 0) return std::nullopt;
    if (wav->declared > file.size() - wav->offset) return std::nullopt;  // cut short (or streamed): FFmpeg's reading decides
    if (wav->declared == 0 && wav->offset < file.size()) return std::nullopt;  // a streaming writer's placeholder: FFmpeg reads on
    return file.substr(wav->offset, wav->declared);
}

std::vector<float> pcm16_to_float(std::string_view data, std::size_t first, std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The caller keeps first + count within the data, as nothing is checked here. The cast to
        // signed restores the sign: bytes 00 80 read as 32768, become -32768 and give -1.0.
        out[i] = static_cast<float>(static_cast<std::int16_t>(le16(data, 2 * (first + i)))) * (1.0f / 32768.0f);
    }
    return out;
}

}  // namespace vestral::kernel
