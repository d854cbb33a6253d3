// libFuzzer entry of the HTTP request fuzz target (built with clang-14; the kernel's HTTP server
// is linked in from the instrumented g++ shim). The reply's status and whether the request reached
// a route are counted in libFuzzer's extra counters beside the shim's edges.
#include <cstddef>
#include <cstdint>

#include "outcome_counters.h"

extern "C" void vestral_http_request_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t kOutcomes = 2;
    std::uint32_t outcomes[kOutcomes] = {};
    vestral_http_request_fuzz_one(data, size, outcomes);
    vestral::fuzz::count_outcomes(outcomes, kOutcomes);
    return 0;
}
