#pragma once
// Test builds only: the application's windows become pages that a browser loads from a loopback
// HTTP server, calling commands over a WebSocket. The server listens on 127.0.0.1 at a random
// port, checks Host and Origin, and names the calling window by the token its page presents.
// A control socket with its own token lets tests inject deep links and events and end the run.
// On start the program prints one JSON line: {"port","control","windows":{label:{"token","url"}}}.
#include <memory>

#include "shell/webview/app_shell.h"

namespace vestral::test_bridge {

std::unique_ptr<platform::AppShell> make_bridge_shell();

}  // namespace vestral::test_bridge
