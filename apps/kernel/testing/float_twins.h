#pragma once
// A 16-bit PCM WAV made a 32-bit float one twice over: once with damaged samples among its own
// (NaN, infinities and the float range's ends), once with 0 in their places, for the tests that
// find the two heard alike.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace vestral::kernel::testing {

struct FloatTwins {
    std::string damaged, silenced;
};

// `pcm` is a mono 16 kHz WAV whose data chunk is its last; every `stride`th sample from the
// first becomes NaN, +infinity, -infinity, the largest float and its negative in turn.
inline FloatTwins float_twins(std::string_view pcm, std::size_t stride) {
    auto le = [](std::uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return out;
    };
    const std::size_t data = pcm.find("data") + 8;
    const std::size_t samples = (pcm.size() - data) / 2;
    const auto header = [&] {
        const auto size = static_cast<std::uint32_t>(4 * samples);
        return "RIFF" + le(36 + size, 4) + "WAVEfmt " + le(16, 4) + le(3, 2) + le(1, 2) + le(16000, 4) + le(64000, 4) + le(4, 2) +
               le(32, 2) + "data" + le(size, 4);
    };
    constexpr float kBad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max()};
    FloatTwins out{header(), header()};
    for (std::size_t i = 0; i < samples; ++i) {
        std::int16_t code;
        std::memcpy(&code, pcm.data() + data + 2 * i, 2);  // little-endian, as the host
        const float x = static_cast<float>(code) / 32768.0f;
        const bool hit = i % stride == 0;
        const float damaged = hit ? kBad[(i / stride) % std::size(kBad)] : x, silenced = hit ? 0.0f : x;
        out.damaged.append(reinterpret_cast<const char*>(&damaged), 4);
        out.silenced.append(reinterpret_cast<const char*>(&silenced), 4);
    }
    return out;
}

}  // namespace vestral::kernel::testing
