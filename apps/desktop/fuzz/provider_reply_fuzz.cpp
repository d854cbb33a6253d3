// libFuzzer entry of the provider reply fuzz target (built with clang-14; the desktop's reading of
// a text provider's replies is linked in from the instrumented g++ shim). The kinds of
// answers an input made are counted in libFuzzer's extra counters beside the shim's edges.
#include <cstddef>
#include <cstdint>

#include "outcome_counters.h"

extern "C" void vestral_provider_reply_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t kOutcomes = 1;
    std::uint32_t outcomes[kOutcomes] = {};
    vestral_provider_reply_fuzz_one(data, size, outcomes);
    vestral::fuzz::count_outcomes(outcomes, kOutcomes);
    return 0;
}
