#include "dispatch/command_table.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "desktop_log/log_commands.h"
#include "desktop_shell/close_behavior.h"
#include "desktop_shell/gpu_diagnostics.h"
#include "desktop_shell/main_window.h"
#include "desktop_shell/onboarding.h"
#include "remote_server/operator_commands.h"
#include "sidecar/daemon_commands.h"
#include "sidecar/download_settings.h"
#include "sidecar/models_dir_migration.h"
#include "dispatch/command_names.h"
#include "dispatch/inline_commands.h"
#include "startup/deep_links.h"
#include "startup/gpu_adapters.h"
#include "startup/hardware_profile.h"
#include "startup/local_settings.h"

namespace vestral::dispatch {

namespace {

using desktop::App;
using desktop::DownloadAccelState;
using OptString = std::optional<std::string>;
using sidecar::DaemonSupervisor;
using Supervisor = StateParam<DaemonSupervisor, "supervisor">;

std::expected<void, std::string> desktop_hide_main_window(App& app) { return commands::desktop_hide_main_window(app.shell()); }

void log_ui_error(std::string_view source, std::string_view message, std::string_view diagnostic) {
    commands::log_ui_error(source, message, diagnostic, platform::system_memory_status());
}

// One row per command, in any order. Rows of subsystems that are not built yet are added when
// their operations land.
constexpr CommandRow kRows[] = {
    {"desktop_log", run<&commands::desktop_log, Arg<std::string, "message">>},
    {"desktop_log_stage", run<&commands::desktop_log_stage, Arg<std::string, "component">, Arg<std::string, "stage">>},
    {"log_ui_error", run<&log_ui_error, Arg<std::string, "source">, Arg<std::string, "message">, Arg<std::string, "diagnostic">>},
    {"log_request_context", run<&commands::log_request_context, Arg<std::string, "feature">, Arg<std::string, "model">, Arg<std::string, "executionTarget">>},
    {"desktop_gpu_adapters", run<&desktop::desktop_gpu_adapters>},
    {"desktop_hardware_profile", run<&desktop::desktop_hardware_profile>},
    {"desktop_local_settings_load", run<&desktop::desktop_local_settings_load>},
    {"desktop_local_settings_set", run<&desktop::desktop_local_settings_set, Arg<std::string, "key">, Arg<OptString, "value">>},
    {"take_pending_deep_link", run<&desktop::take_pending_deep_link, AppParam>},
    {"desktop_set_download_accel", run<&desktop_set_download_accel, StateParam<DownloadAccelState, "state">, Arg<bool, "enabled">>},
    {"dictation_hotkey_set_mode", run<&dictation_hotkey_set_mode, Arg<bool, "pushToTalk">>},
    {"accessibility_permission_status", run<&accessibility_permission_status>},
    {"desktop_close_behavior_status", run<&commands::desktop_close_behavior_status>},
    {"desktop_set_close_behavior", run<&commands::desktop_set_close_behavior, Arg<std::string, "behavior">>},
    {"desktop_reset_close_behavior", run<&commands::desktop_reset_close_behavior>},
    {"desktop_show_main_window_ready", run<&commands::desktop_show_main_window_ready, AppParam>},
    {"desktop_hide_main_window", run<&desktop_hide_main_window, AppParam>},
    {"desktop_onboarding_complete", run<&commands::desktop_onboarding_complete>},
    {"desktop_mark_onboarded", run<&commands::desktop_mark_onboarded>},
    {"collect_gpu_diagnostics", run<&commands::collect_gpu_diagnostics>},
    {"daemon_status", run<&sidecar::daemon_status, Supervisor>},
    {"daemon_endpoint", run<&sidecar::daemon_endpoint, Supervisor>},
    {"daemon_crash_signal", run<&sidecar::daemon_crash_signal, Supervisor>},
    {"daemon_download_source", run<&sidecar::daemon_download_source>},
    {"daemon_models_dir", run<&sidecar::daemon_models_dir>},
    {"remote_server_pairing_state", spawn<&remote_server::remote_server_pairing_state, Supervisor>},
    {"remote_server_approve_device", spawn<&remote_server::remote_server_approve_device, Supervisor, Arg<std::string, "requestId">>},
    {"remote_server_reject_device", spawn<&remote_server::remote_server_reject_device, Supervisor, Arg<std::string, "requestId">>},
    {"remote_server_remove_device", spawn<&remote_server::remote_server_remove_device, Supervisor, Arg<std::string, "deviceId">>},
    {"remote_server_get_models", spawn<&remote_server::remote_server_get_models, Supervisor>},
    {"remote_server_operator_json", spawn<&remote_server::remote_server_operator_json, Supervisor, Arg<std::string, "method">, Arg<std::string, "path">, Arg<OptString, "body">>},
    {"daemon_set_download_source", run<&sidecar::daemon_set_download_source, Arg<std::string, "source">>},
};

// Switched on once every command has its row.
constexpr bool kTableComplete = false;

constexpr const CommandName* listed(std::string_view name) {
    for (const CommandName& c : kCommandNames) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

constexpr bool rows_are_listed_unique_and_of_their_kind() {
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        const CommandName* name = listed(kRows[i].name);
        if (name == nullptr || name->kind != kRows[i].handler.kind) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (kRows[j].name == kRows[i].name) return false;
        }
    }
    return true;
}

static_assert(rows_are_listed_unique_and_of_their_kind(), "every row names a listed command once, with its kind");
static_assert(!kTableComplete || std::size(kRows) == kCommandNames.size(), "every command has its row");

constexpr bool by_length_then_bytes(const CommandRow& a, const CommandRow& b) {
    return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
}

constexpr auto sorted_rows() {
    std::array<CommandRow, std::size(kRows)> rows{};
    std::copy(std::begin(kRows), std::end(kRows), rows.begin());
    std::sort(rows.begin(), rows.end(), by_length_then_bytes);
    return rows;
}

constexpr auto kSorted = sorted_rows();

}  // namespace

std::span<const CommandRow> command_rows() { return kSorted; }

const CommandRow* find_command(std::string_view name) {
    // Rows are grouped by name length: one search for the group, then exact comparisons in it.
    auto group = std::lower_bound(kSorted.begin(), kSorted.end(), name.size(),
                                  [](const CommandRow& row, std::size_t n) { return row.name.size() < n; });
    for (auto it = group; it != kSorted.end() && it->name.size() == name.size(); ++it) {
        if (it->name == name) return &*it;
    }
    return nullptr;
}

}  // namespace vestral::dispatch
