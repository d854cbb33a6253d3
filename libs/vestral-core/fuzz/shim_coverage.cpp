// Edge coverage of a shim compiled by g++ with -fsanitize-coverage=trace-pc: g++ calls
// __sanitizer_cov_trace_pc at every edge, a name libFuzzer keeps for a mode it no longer supports,
// so the link wraps the calls to here, where each calling site counts in libFuzzer's extra
// counters. The integer comparisons g++ traces (trace-cmp) reach libFuzzer by their own names; its
// floating-point ones have no counterpart there and are dropped.
#include <cstdint>

namespace {

constexpr std::uintptr_t kEdges = 1 << 16;
__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t edge_counters[kEdges];

}  // namespace

extern "C" __attribute__((no_sanitize("all"))) void __wrap___sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::uint8_t& counter = edge_counters[((pc * 0x9E3779B97F4A7C15u) >> 40) % kEdges];
    if (counter < 255) ++counter;
}

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
