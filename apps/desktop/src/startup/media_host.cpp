#include "startup/media_host.h"

#include <glib.h>

namespace vestral::desktop {

std::filesystem::path recordings_directory() {
    std::filesystem::path base;
    if (const gchar* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) {
        base = documents;
    } else if (const gchar* home = g_get_home_dir()) {
        base = home;
    } else {
        base = g_get_tmp_dir();
    }
    return base / "Vestral Recordings";
}

}  // namespace vestral::desktop
