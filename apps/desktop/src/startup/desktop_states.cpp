#include "startup/desktop_states.h"

#include "startup/app.h"
#include "startup/deep_links.h"

namespace vestral::desktop {

void register_managed_states(App& app) {
    dispatch::StateRegistry& states = app.states();
    states.manage<DeepLinkBuffer>("vestral_desktop::DeepLinkBuffer");
    states.manage<DownloadAccelState>("vestral_desktop::download_accel::DownloadAccelState");
}

}  // namespace vestral::desktop
