#pragma once
// The media host over the application's shell.
#include <filesystem>
#include <functional>

#include "media_grants/media_host.h"

namespace vestral::desktop {

class App;

// The media host over the application's shell: file access widens the shell's file scope and
// the picker is the shell's open-file dialog. The shell serves no local files to its pages, so
// there is no asset scope to widen or narrow.
MediaHost shell_media_host(App& app);

}  // namespace vestral::desktop
