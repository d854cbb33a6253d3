#pragma once
// URLs go to `xdg-open` (started with posix_spawn and an explicit environment, then reaped);
// items are revealed through the file manager's org.freedesktop.FileManager1 interface on the
// session bus, or failing that by opening their folder.
#include <memory>

#include "platform/url_opener.h"

namespace vestral::platform {

std::unique_ptr<UrlOpener> make_xdg_url_opener();

}  // namespace vestral::platform
