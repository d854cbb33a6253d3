#pragma once
// The shell's facilities that commands reach besides the managed states: kernel supervision's
// view of the application, the credential store, the updater settings, launch at login and the
// tray. Registered after the managed states, before the application runs.
namespace vestral::platform {
class TrayHost;
}

namespace vestral::desktop {

class App;

void register_shell_facilities(App& app, platform::TrayHost& tray_host);

// Tears the kernel down as the exit does, then replaces the process with a fresh start of the
// (updated) executable; returns only when that start failed, after logging why.
void restart_application(App& app);

}  // namespace vestral::desktop
