/*
 * Fills the updater's settings with values fixed at compile time: origins, key, version and
 * platform name. Time-outs, size limits and the stop flag keep the defaults of UpdaterSettings.
 */
#include "updater/build_settings.h"

namespace vestral::desktop {

namespace {

std::string_view platform_name() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

}  // namespace

UpdaterSettings built_in_updater_settings() {
    UpdaterSettings s;
    s.download_host = VESTRAL_UPDATE_DOWNLOAD_HOST;
    s.mirror = VESTRAL_UPDATE_MIRROR;
    s.public_key = VESTRAL_UPDATE_PUBLIC_KEY;
    s.current_version = std::string(kDesktopVersion);
    s.platform = std::string(platform_name());
    return s;
}

}  // namespace vestral::desktop
