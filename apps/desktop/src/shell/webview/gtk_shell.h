#pragma once
// The application's windows on Linux: GTK 3 windows holding WebKitGTK web views that load the
// embedded front end from the "vestral-app" scheme and reach the dispatcher through the
// "vestral" script-message handler. The calling window of an invoke is the window whose web view
// posted the message.
#include <memory>
#include <string_view>

#include "manifest/manifest.h"
#include "shell/webview/app_shell.h"

namespace vestral::platform {

using manifest::kAppPageOrigin;

std::unique_ptr<AppShell> make_gtk_shell();

}  // namespace vestral::platform
