// libFuzzer entry of the media decode fuzz target (built with clang-14; the kernel's decoder is
// linked in from the instrumented g++ shim, and FFmpeg carries no coverage counters). The
// decoder's outcomes are counted in libFuzzer's extra counters beside the shim's edges, so inputs
// that reach new refusals or decode to new lengths are kept.
#include <cstddef>
#include <cstdint>

#include "outcome_counters.h"

extern "C" void vestral_media_decode_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t kOutcomes = 3;
    std::uint32_t outcomes[kOutcomes] = {};
    vestral_media_decode_fuzz_one(data, size, outcomes);
    vestral::fuzz::count_outcomes(outcomes, kOutcomes);
    return 0;
}
