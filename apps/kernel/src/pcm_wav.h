#pragma once
// The engine's own audio format in a WAV file: 16-bit PCM at 16 kHz in one channel, read without a media
// library, so a kernel that transcribes such files never loads FFmpeg. Every other file goes to FFmpeg.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vestral::kernel {

// The data chunk of a RIFF WAVE file: where it starts and the size its header claims, which a file cut short
// does not hold, with the last format chunk before it. None for any other file, or one cut before that chunk.
struct WavData {
    std::string_view format;  // the format chunk's body; empty when none comes before the data
    std::size_t offset = 0;   // of the data's first byte
    std::uint32_t declared = 0;
};
std::optional<WavData> wav_data_chunk(std::string_view file);

// The data chunk's bytes (two per sample, little-endian) of a RIFF WAVE file in that format whose data lie
// whole in `file`; none for any other file, a damaged one included.
std::optional<std::string_view> pcm16_mono_16k_samples(std::string_view file);

// Samples [first, first + count) of such data as the floats FFmpeg's conversion gives: each value over 32768.
std::vector<float> pcm16_to_float(std::string_view data, std::size_t first, std::size_t count);

}  // namespace vestral::kernel
