#include "shell/webview/page_gate.h"

#include <fmt/format.h>

#include "dispatch/dispatcher.h"
#include "json/value.h"
#include "shell/facilities/shell_facilities.h"
#include "shell/webview/gtk_shell.h"

namespace vestral::platform {

bool is_app_page(std::string_view uri) {
    return uri.starts_with(kAppPageOrigin) && uri.substr(kAppPageOrigin.size()).starts_with('/');
}

bool page_request_allowed(PageRequest request, std::string_view uri) {
    return request == PageRequest::Navigation && is_app_page(uri);
}

void route_page_message(dispatch::Invoke inv, std::string_view page_uri, ShellFacilities& facilities,
                        const std::function<bool(dispatch::Invoke&&)>& invoke) {
    if (!is_app_page(page_uri)) {
        inv.responder.reject(json::Value(fmt::format("Command {} not allowed by ACL", inv.command)));
        return;
    }
    if (facilities.route(inv, true)) return;
    // An unknown command is left with the invoke, which is answered here.
    if (!invoke(std::move(inv))) inv.responder.reject(json::Value(dispatch::command_not_found_text(inv.command)));
}

}  // namespace vestral::platform
