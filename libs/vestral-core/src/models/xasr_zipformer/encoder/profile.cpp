/*
 * Decides once whether profiling is on, hands out start times, and prints elapsed milliseconds per
 * stage. A stage begins with xasr_profile_start and ends with the overload that takes that start;
 * an empty start makes it a no-op, so callers need no check of their own. The overload taking a
 * duration prints without consulting the switch.
 */
#include "models/xasr_zipformer/encoder/profile.h"

#include <fmt/format.h>

#include <cstdio>

#include "common/env.h"
#include "common/text.h"
#include "common/unicode_trim.h"

namespace vestral::models::xasr_zipformer {

bool xasr_profile_enabled() {
    static const bool enabled = [] {
        const std::optional<std::string> value = env_var("VESTRAL_XASR_PROFILE");
        // The string view points into `value`, which must outlive the call.
        return xasr_profile_switch(value ? std::optional<std::string_view>(*value) : std::nullopt);
    }();
    return enabled;
}

bool xasr_profile_switch(std::optional<std::string_view> value) {
    if (!value || !is_valid_utf8(*value)) return false;
    const std::string_view trimmed = trim_unicode_whitespace(*value);
    return !trimmed.empty() && trimmed != "0" && to_ascii_lower(trimmed) != "false";
}

XasrProfileStart xasr_profile_start() {
    if (!xasr_profile_enabled()) return std::nullopt;
    return std::chrono::steady_clock::now();
}

std::string xasr_profile_line(std::string_view stage, double elapsed_ms, std::string_view detail) {
    return fmt::format("vestral_xasr_profile stage={} elapsed_ms={:.3f} {}\n", stage, elapsed_ms, detail);
}

void xasr_profile_stage(std::string_view stage, const XasrProfileStart& start, std::string_view detail) {
    if (start) xasr_profile_stage(stage, std::chrono::steady_clock::now() - *start, detail);
}

void xasr_profile_stage(std::string_view stage, std::chrono::steady_clock::duration elapsed, std::string_view detail) {
    const std::string line = xasr_profile_line(stage, std::chrono::duration<double, std::milli>(elapsed).count(), detail);
    // The whole line, newline included, goes out in one fwrite call.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vestral::models::xasr_zipformer
