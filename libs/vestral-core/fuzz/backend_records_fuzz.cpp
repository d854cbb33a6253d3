// libFuzzer entry of the backend record fuzz target (built with clang-14; the readers are linked
// in from the instrumented g++ shim). The readers' outcomes are counted in libFuzzer's extra
// counters beside the shim's edges, so inputs that reach a new kind of refusal are kept.
#include <cstddef>
#include <cstdint>

#include "outcome_counters.h"

extern "C" void vestral_backend_records_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t kReaders = 6;
    std::uint32_t outcomes[kReaders] = {};
    vestral_backend_records_fuzz_one(data, size, outcomes);
    vestral::fuzz::count_outcomes(outcomes, kReaders);
    return 0;
}
