#include "startup/desktop_states.h"

#include "desktop_shell/main_window.h"
#include "dispatch/app.h"
#include "engine_activity/engine_activity.h"
#include "media_grants/media_grant_registry.h"
#include "media_grants/native_drop_claims.h"
#include "sidecar/daemon_supervisor.h"
#include "startup/deep_links.h"

namespace vestral::desktop {

// States of subsystems that are not part of the build yet join this list, in their place, when
// they land.
void register_managed_states(App& app) {
    dispatch::StateRegistry& states = app.states();
    states.manage<media_grants::NativeDropClaims>("vestral_desktop::media_grants::NativeDropClaims");
    states.manage<media_grants::MediaGrantRegistry>("vestral_desktop::media_grants::MediaGrantRegistry");
    states.manage<desktop_shell::MainWindowShownState>("vestral_desktop::desktop_shell::MainWindowShownState");
    states.manage<DeepLinkBuffer>("vestral_desktop::DeepLinkBuffer");
    states.manage<DownloadAccelState>("vestral_desktop::download_accel::DownloadAccelState");
    states.manage<engine_activity::EngineActivityRegistry>("vestral_desktop::engine_activity::EngineActivityRegistry");
    states.manage<sidecar::DaemonSupervisor>("vestral_desktop::sidecar::DaemonSupervisor");
}

}  // namespace vestral::desktop
