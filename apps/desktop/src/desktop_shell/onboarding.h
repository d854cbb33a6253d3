#pragma once
// The marker that the user finished onboarding: "onboarding-complete" in the home directory.
#include <expected>
#include <string>
#include <string_view>

namespace vestral::desktop_shell {
inline constexpr std::string_view kOnboardingFileName = "onboarding-complete";
}

namespace vestral::commands {

bool desktop_onboarding_complete();
// Writes "completed-at-unix: {seconds}\n", replacing an older marker.
std::expected<void, std::string> desktop_mark_onboarded();

}  // namespace vestral::commands
