/*
 * Reads the start time out of a recording's file name and refuses names of any other shape. The
 * prune removes only files whose names pass here, so a looser check would expose more of the
 * folder to removal.
 */
#include "capture/recording_name.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"

namespace vestral::capture {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::chrono::system_clock::time_point> resolve_recording_path(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    constexpr std::string_view kSuffix = ".wav";
    if (name.empty() || !is_valid_utf8(name) || !name.ends_with(kSuffix)) return std::nullopt;
    std::string_view stem(name.data(), name.size() - kSuffix.size());
    // The last dash splits the name, so a label may hold dashes: "team-call-90.wav" gives
    // "team-call" and 90.
    auto dash = stem.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view label = stem.substr(0, dash);
    std::string_view number = stem.substr(dash + 1);
    if (label.empty() || !std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; })) {
        return std::nullopt;
    }
    // from_chars takes no plus sign, so one is dropped here: "+90" reads as 90, while "++90" fails
    // the digit check.
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    // Digits alone can still exceed 64 bits, which from_chars reports as an error.
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    // A start beyond what the clock can hold is no recording name.
    using Clock = std::chrono::system_clock;
    constexpr auto kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    if (seconds > static_cast<uint64_t>(kMaxSeconds)) return std::nullopt;
    return Clock::time_point(std::chrono::seconds(static_cast<int64_t>(seconds)));
}

}  // namespace vestral::capture
