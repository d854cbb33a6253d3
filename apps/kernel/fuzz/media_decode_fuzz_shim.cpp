// The kernel side of the media decode fuzz target, built with the main toolchain: the decoder the
// transcription route runs, opened on arbitrary bytes and read window by window to the end. Its
// outcomes (the refusal at open, how the reading ended and how much audio it gave) are handed to
// the libFuzzer entry, which counts them as coverage.
#include <bit>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media_decode.h"

namespace {

constexpr double kMaxSeconds = 10;
constexpr std::size_t kWindow = vestral::kernel::kDecodeSampleRate;

// A refusal by its words: the figures in it (rates, lengths) do not make it new.
std::uint32_t outcome_of(std::string_view message) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : message) {
        if (!std::isdigit(c)) h = (h ^ c) * 16777619u;
    }
    return h;
}

}  // namespace

extern "C" void vestral_media_decode_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto decoder = vestral::kernel::MediaDecoder::open(bytes, kMaxSeconds);
    if (!decoder) {
        outcomes[0] = outcome_of(decoder.error());
        return;
    }
    outcomes[0] = 1;
    std::uint64_t samples = 0;
    for (;;) {
        auto window = decoder->read(kWindow);
        if (!window) {
            outcomes[1] = outcome_of(window.error());
            break;
        }
        if (window->empty()) {
            outcomes[1] = 1;
            break;
        }
        samples += window->size();
    }
    outcomes[2] = static_cast<std::uint32_t>(std::bit_width(samples));
}
