#pragma once
// The "asset" URI scheme of the web views: asset://localhost/<percent-encoded path> serves a file
// of a live media grant, whole or one byte range (206 with Content-Range, 416 past the end), 503
// while too many replies hold their files, and 404 for anything else.
#include <webkit2/webkit2.h>

#include "shell/facilities/media_assets.h"

namespace vestral::platform {

inline constexpr char kMediaScheme[] = "asset";

// `assets` must outlive the context's use of the scheme.
void register_media_scheme(WebKitWebContext* web, MediaAssets& assets);

}  // namespace vestral::platform
