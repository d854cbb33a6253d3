/*
 * Records finished onboarding as a marker file; only its presence is tested, not the time inside.
 */
#include "desktop_shell/onboarding.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "config/paths.h"
#include "desktop_shell/marker_file.h"

namespace vestral::commands {

bool desktop_onboarding_complete() {
    const auto home = config::resolve_home_dir();
    std::error_code ec;
    // An unresolved home or a failed lookup counts as not complete, since this overload returns
    // false instead of throwing.
    return home && std::filesystem::exists(*home / desktop_shell::kOnboardingFileName, ec);
}

std::expected<void, std::string> desktop_mark_onboarded() {
    const auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(std::string(config::kHomeDirUnresolved));
    using namespace std::chrono;
    // A clock set before 1970 gives a negative count, which is written as 0.
    const auto seconds = std::max<int64_t>(0, duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count());
    return desktop_shell::replace_marker_file(*home, desktop_shell::kOnboardingFileName,
                                              fmt::format("completed-at-unix: {}\n", seconds));
}

}  // namespace vestral::commands
