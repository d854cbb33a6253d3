#pragma once
// The shell's facilities that commands reach besides the managed states: kernel supervision's
// view of the application, the credential store, the updater settings, launch at login and the
// tray. Registered after the managed states, before the application runs.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vestral::platform {
class TrayHost;
}

namespace vestral::desktop {

class App;

void register_shell_facilities(App& app, platform::TrayHost& tray_host);

// Replaces the process with a program started with the arguments; returns only on failure,
// with its text.
using ExecProgram = std::function<std::string(const std::filesystem::path&, const std::vector<std::string>&)>;

// Ends the run as the exit does, then replaces the process with a fresh start of the (updated)
// executable; returns only when that start failed, after logging why, with everything the exit
// closed (kernels, dialogs, text insertion) open again, and returns why.
std::string restart_application(App& app, const ExecProgram& exec);

}  // namespace vestral::desktop
