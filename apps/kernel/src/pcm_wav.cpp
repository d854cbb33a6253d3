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

std::optional<std::string_view> pcm16_mono_16k_samples(std::string_view file) {
    if (file.size() < 12 || file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WAVE") return std::nullopt;
    bool format_ok = false;
    for (std::size_t at = 12; file.size() - at >= 8;) {
        const std::string_view id = file.substr(at, 4);
        const std::uint64_t size = le32(file, at + 4);
        const std::size_t body = at + 8;
        if (size > file.size() - body) return std::nullopt;  // cut short (or streamed): FFmpeg's reading decides
        if (id == "fmt ") {
            if (size < 16) return std::nullopt;
            format_ok = le16(file, body) == 1 && le16(file, body + 2) == 1 && le32(file, body + 4) == 16000 &&
                        le32(file, body + 8) == 32000 && le16(file, body + 12) == 2 && le16(file, body + 14) == 16;
            if (!format_ok) return std::nullopt;
        } else if (id == "data") {
            if (!format_ok || size % 2 != 0) return std::nullopt;
            if (size == 0 && body < file.size()) return std::nullopt;  // a streaming writer's placeholder: FFmpeg reads on
            return file.substr(body, size);
        }
        at = body + size + (size & 1);  // chunks are padded to an even size
        if (at > file.size()) return std::nullopt;
    }
    return std::nullopt;
}

std::vector<float> pcm16_to_float(std::string_view data, std::size_t first, std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(static_cast<std::int16_t>(le16(data, 2 * (first + i)))) * (1.0f / 32768.0f);
    }
    return out;
}

}  // namespace vestral::kernel
