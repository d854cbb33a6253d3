#pragma once
// The kernel shell state of `kernel-selection.json` and its reader: version 5 is read as is,
// versions 1 to 4 carry only an accelerator preference over, anything else is the default state.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "json/record.h"
#include "records/desktop_enums.h"

namespace vestral::desktop {

inline constexpr std::uint32_t kKernelShellStateVersion = 5;
inline constexpr char kKernelSelectionFileName[] = "kernel-selection.json";

struct KernelShellState {
    std::uint32_t schema_version = kKernelShellStateVersion;
    std::string preferred = "cpu";
    MaintenanceConsent consent = MaintenanceConsent::Unknown;
    std::set<std::string> prompted_backends;
    bool operator==(const KernelShellState&) const = default;

    using T = KernelShellState;
    static constexpr auto json_record = json::record(
        "KernelShellState", json::lenient, json::field("schema_version", &T::schema_version),
        json::field("preferred", &T::preferred, json::defaulted([] { return std::string("cpu"); })),
        json::field("consent", &T::consent, json::defaulted(MaintenanceConsent::Unknown)),
        json::field("prompted_backends", &T::prompted_backends, json::defaulted()));
};

// The whole text, by the reading rules (errors carry line and column).
json::Result<KernelShellState> kernel_shell_state_from_bytes(std::string_view bytes);

// The state a file's text stands for; an unreadable, damaged or unknown document gives the
// default state. The file itself is left alone.
KernelShellState kernel_shell_state_from_document(std::string_view bytes);

// `kernel-selection.json` under `home`; a missing or unreadable file gives the default state.
KernelShellState read_kernel_shell_state(const std::filesystem::path& home);

}  // namespace vestral::desktop
