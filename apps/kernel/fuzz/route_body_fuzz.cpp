// libFuzzer entry of the route body fuzz target (built with clang-14; the kernel's router is
// linked in from the instrumented g++ shim). The reply's status and whether it was deferred or a
// stream of events are counted in libFuzzer's extra counters beside the shim's edges.
#include <cstddef>
#include <cstdint>

#include "outcome_counters.h"

extern "C" void vestral_route_body_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t kOutcomes = 2;
    std::uint32_t outcomes[kOutcomes] = {};
    vestral_route_body_fuzz_one(data, size, outcomes);
    vestral::fuzz::count_outcomes(outcomes, kOutcomes);
    return 0;
}
