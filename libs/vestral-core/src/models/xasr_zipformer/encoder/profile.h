#pragma once
// Timing lines of the encoder road on the standard error stream, one per stage, when
// VESTRAL_XASR_PROFILE is switched on (read once per process).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::models::xasr_zipformer {

using XasrProfileStart = std::optional<std::chrono::steady_clock::time_point>;

// Off when unset, not UTF-8, blank, "0" or "false" in any case; on otherwise.
bool xasr_profile_switch(std::optional<std::string_view> value);
// The switch as VESTRAL_XASR_PROFILE sets it, read once per process.
bool xasr_profile_enabled();
// The current instant when profiling is on; none (and no clock read) otherwise.
XasrProfileStart xasr_profile_start();
// "vestral_xasr_profile stage={} elapsed_ms={:.3f} {}".
std::string xasr_profile_line(std::string_view stage, double elapsed_ms, std::string_view detail);
// Writes the stage's line when a start was taken.
void xasr_profile_stage(std::string_view stage, const XasrProfileStart& start, std::string_view detail);
// Writes the stage's line for a time summed over several parts.
void xasr_profile_stage(std::string_view stage, std::chrono::steady_clock::duration elapsed, std::string_view detail);

}  // namespace vestral::models::xasr_zipformer
