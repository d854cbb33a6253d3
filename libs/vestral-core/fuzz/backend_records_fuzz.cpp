// libFuzzer entry of the backend record fuzz target (built with clang-14; the engine side is
// linked in from the main toolchain's build, which clang cannot compile). The readers' outcomes
// are counted in libFuzzer's extra counters, so inputs that reach new messages or read further
// are kept.
#include <cstddef>
#include <cstdint>

extern "C" void vestral_backend_records_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes);

namespace {
constexpr std::uint32_t kReaders = 6;
constexpr std::uint32_t kCounters = 1 << 16;
__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t outcome_counters[kCounters];
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint32_t outcomes[kReaders] = {};
    vestral_backend_records_fuzz_one(data, size, outcomes);
    for (std::uint32_t i = 0; i < kReaders; ++i) {
        std::uint8_t& counter = outcome_counters[(outcomes[i] * 0x9E3779B1u + i) % kCounters];
        if (counter < 255) ++counter;
    }
    return 0;
}
