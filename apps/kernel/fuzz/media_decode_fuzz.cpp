// libFuzzer entry of the media decode fuzz target (built with clang-14; the kernel's decoder is
// linked in from the main toolchain's build, and FFmpeg carries no coverage counters). The
// decoder's outcomes are counted in libFuzzer's extra counters, so inputs that reach new refusals
// or decode to new lengths are kept.
#include <cstddef>
#include <cstdint>

extern "C" void vestral_media_decode_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes);

namespace {
constexpr std::uint32_t kOutcomes = 3;
constexpr std::uint32_t kCounters = 1 << 16;
__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t outcome_counters[kCounters];
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint32_t outcomes[kOutcomes] = {};
    vestral_media_decode_fuzz_one(data, size, outcomes);
    for (std::uint32_t i = 0; i < kOutcomes; ++i) {
        std::uint8_t& counter = outcome_counters[(outcomes[i] * 0x9E3779B1u + i) % kCounters];
        if (counter < 255) ++counter;
    }
    return 0;
}
