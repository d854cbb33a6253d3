#include "shell/webview/page_gate.h"

#include <fmt/format.h>

#include "dispatch/dispatcher.h"
#include "json/reader.h"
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

namespace {

enum class PageMessage : unsigned char { Read, Malformed, TooLarge };

// Takes the command name and arguments of a message into `inv`: malformed for a text that is no
// object with a command name, such as one whose JSON the reader refuses.
PageMessage read_page_message(std::string_view text, dispatch::Invoke& inv) {
    if (text.size() > kMaxPageMessageBytes) return PageMessage::TooLarge;
    auto message = json::parse(text, json::ValueLimit{kMaxPageMessageValues});
    if (!message) return message.error().message == json::kTooManyValuesText ? PageMessage::TooLarge : PageMessage::Malformed;
    json::Value::Object* members = message->as_object();
    if (members == nullptr) return PageMessage::Malformed;
    const json::Value* cmd = message->find("cmd");
    if (cmd == nullptr || !cmd->as_string()) return PageMessage::Malformed;
    inv.command = *cmd->as_string();
    // Moved, not copied: a large payload is held once.
    const auto payload = members->find("payload");
    inv.payload = payload != members->end() ? std::move(payload->second) : json::Value(json::Value::Object{});
    return PageMessage::Read;
}

}  // namespace

void route_page_message(std::string_view message, dispatch::Invoke inv, std::string_view page_uri,
                        ShellFacilities& facilities, const std::function<bool(dispatch::Invoke&&)>& invoke) {
    const PageMessage read = read_page_message(message, inv);
    if (read == PageMessage::TooLarge) {
        inv.responder.reject(json::Value(std::string(kPageMessageTooLargeText)));
        return;
    }
    if (!is_app_page(page_uri)) {
        inv.responder.reject(json::Value(fmt::format("Command {} not allowed by ACL", inv.command)));
        return;
    }
    if (read == PageMessage::Malformed) {
        inv.responder.reject(json::Value(std::string(kMalformedPageMessageText)));
        return;
    }
    if (facilities.route(inv, true)) return;
    // An unknown command is left with the invoke, which is answered here.
    if (!invoke(std::move(inv))) inv.responder.reject(json::Value(dispatch::command_not_found_text(inv.command)));
}

}  // namespace vestral::platform
