#pragma once
// The allow-list of the shell's own facility commands ("plugin:<facility>|<command>"): 26
// commands for the main window, of which the overlays get only the event commands and the live
// overlay its own position, from the application's own pages only, with URL scopes for HTTP
// fetches (loopback) and for opening URLs (HTTPS).
#include <expected>
#include <string>
#include <string_view>

namespace vestral::manifest {

enum class UrlScope : unsigned char { None, Loopback, Https };

// The command's scope, or "Command {command} not allowed by ACL".
std::expected<UrlScope, std::string> check_shell_command(std::string_view command, std::string_view window_label,
                                                         bool local_origin);

// Whether `url` matches the scope's allow entries ("http://127.0.0.1:*", "http://localhost:*";
// "https://*").
bool url_allowed(UrlScope scope, std::string_view url);

std::string http_scope_refusal(std::string_view url);   // "url not allowed on the configured scope: {url}"
std::string opener_scope_refusal(std::string_view url); // "Not allowed to open url {url}"

}  // namespace vestral::manifest
