#pragma once
// The kernel's routes the main window's pages call through the HTTP facility: status, devices,
// configuration, capabilities, models and pulls, the control of a running transcription, history
// and the Voice ID library. Pairing, the runtime's run log and media uploads are the
// application's own business.
#include <string_view>

namespace vestral::platform {

// The route whose body names a local path ({"path": …}) that the kernel reads and installs.
inline constexpr std::string_view kLocalImportRoute = "/v1/models/local/import";

// `path` is the request path as sent (no query); one with "." or ".." segments is never a route.
bool is_page_kernel_route(std::string_view path);

}  // namespace vestral::platform
