// libFuzzer entry of the safetensors fuzz target (built with clang-14; the reader and decoders are
// linked in from the instrumented g++ shim). How many tensors a header admitted is counted in
// libFuzzer's extra counters beside the shim's edges.
#include <cstddef>
#include <cstdint>

#include "outcome_counters.h"

extern "C" void vestral_safetensors_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t kOutcomes = 1;
    std::uint32_t outcomes[kOutcomes] = {};
    vestral_safetensors_fuzz_one(data, size, outcomes);
    vestral::fuzz::count_outcomes(outcomes, kOutcomes);
    return 0;
}
