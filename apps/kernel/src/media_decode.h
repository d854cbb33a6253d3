#pragma once
// Audio and video files decoded with FFmpeg into the samples the recognition engine takes:
// 16 kHz, one channel, 32-bit float, from the first audio track.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::kernel {

inline constexpr int kDecodeSampleRate = 16000;

// `bytes` is the whole file. Refuses data that is no media, has no audio track, cannot be
// decoded, or ends before the duration its container declares.
std::expected<std::vector<float>, std::string> decode_media_to_mono_16k(std::string_view bytes);

}  // namespace vestral::kernel
