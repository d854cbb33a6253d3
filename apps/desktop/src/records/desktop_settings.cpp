/*
 * Reads the settings map from JSON text in one step and writes it back indented, handing decoding
 * errors to the caller.
 */
#include "records/desktop_settings.h"

namespace vestral::desktop {

json::Result<DesktopLocalSettings> desktop_local_settings_from_bytes(std::string_view bytes) {
    return json::from_text<DesktopLocalSettings>(bytes);
}

std::string desktop_local_settings_to_text(const DesktopLocalSettings& settings) {
    return json::to_text(settings, json::Style::Pretty);
}

}  // namespace vestral::desktop
