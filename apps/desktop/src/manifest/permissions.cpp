/*
 * Decides which of the shell's facility commands a page may call and which URLs those commands may
 * reach. A window label becomes one bit, the bit is tested against the command's row in a constant
 * table, and the row's URL scope goes back to the caller. The command check never sees a URL, so a
 * scope it returns limits nothing until url_allowed is asked with it.
 */
#include "manifest/permissions.h"

#include <array>

#include <fmt/format.h>

#include "manifest/url_parts.h"

namespace vestral::manifest {

namespace {

// The windows a command is granted to, one bit each.
enum Granted : unsigned char { kMain = 1, kLive = 2, kDictation = 4, kEvery = kMain | kLive | kDictation };

struct Allowed {
    std::string_view command;
    UrlScope scope;
    // A row that names no windows is the main window's alone, so an overlay gets a command only
    // where its bit is written out.
    unsigned char windows = kMain;
};

// Byte order of the full names. Every page is held hostile, so each window gets what its own
// page calls: the overlays talk to the main window through events, and the live panel moves
// itself on Windows; deep links, dialogs, files, the kernel and the opener are the main window's.
constexpr std::array<Allowed, 26> kAllowList = {{
    {"plugin:deep-link|get_current", UrlScope::None},
    {"plugin:dialog|message", UrlScope::None},
    {"plugin:dialog|open", UrlScope::None},
    {"plugin:dialog|save", UrlScope::None},
    {"plugin:event|emit_to", UrlScope::None, kEvery},
    {"plugin:event|listen", UrlScope::None, kEvery},
    {"plugin:event|unlisten", UrlScope::None, kEvery},
    {"plugin:fs|read_file", UrlScope::None},
    {"plugin:fs|stat", UrlScope::None},
    {"plugin:fs|write_text_file", UrlScope::None},
    {"plugin:http|fetch", UrlScope::Loopback},
    {"plugin:http|fetch_cancel", UrlScope::Loopback},
    {"plugin:http|fetch_cancel_body", UrlScope::Loopback},
    {"plugin:http|fetch_read_body", UrlScope::Loopback},
    {"plugin:http|fetch_send", UrlScope::Loopback},
    {"plugin:opener|open_url", UrlScope::Https},
    {"plugin:opener|reveal_item_in_dir", UrlScope::None},
    {"plugin:window|close", UrlScope::None},
    {"plugin:window|is_maximized", UrlScope::None},
    {"plugin:window|minimize", UrlScope::None},
    {"plugin:window|outer_position", UrlScope::None, kMain | kLive},
    {"plugin:window|scale_factor", UrlScope::None, kMain | kLive},
    {"plugin:window|set_position", UrlScope::None, kMain | kLive},
    {"plugin:window|set_theme", UrlScope::None},
    {"plugin:window|start_dragging", UrlScope::None},
    {"plugin:window|toggle_maximize", UrlScope::None},
}};

unsigned char window_bit(std::string_view label) {
    if (label == "main") return kMain;
    if (label == "live-overlay") return kLive;
    if (label == "dictation-overlay") return kDictation;
    // Zero shares no bit with a row, so a label that is not an exact match is granted nothing.
    return 0;
}

}  // namespace

// A foreign origin, an unknown label, an unlisted command and a command of another window all end
// in the same refusal text. Example: "dictation-overlay" has bit 4; set_position carries 1 | 2 =
// 3, and 3 & 4 is 0, so it is refused, while emit_to carries 7 and passes.
std::expected<UrlScope, std::string> check_shell_command(std::string_view command, std::string_view window_label,
                                                         bool local_origin) {
    const unsigned char window = window_bit(window_label);
    if (local_origin && window != 0) {
        for (const Allowed& a : kAllowList) {
            if (a.command == command && (a.windows & window) != 0) return a.scope;
        }
    }
    return std::unexpected(fmt::format("Command {} not allowed by ACL", command));
}

bool url_allowed(UrlScope scope, std::string_view url) {
    auto parts = desktop::parse_absolute_url(url);
    if (!parts) return false;
    switch (scope) {
        // No limit on scheme or host, but the text has already had to parse as an absolute URL.
        case UrlScope::None: return true;
        case UrlScope::Https: return parts->scheme == "https" && !parts->host.empty();
        case UrlScope::Loopback:
            // The parser has cut the port and any user part off the host, so every valid port
            // passes. The scheme arrives lower-cased but the host as written: "HTTP" matches,
            // "LOCALHOST" does not.
            return parts->scheme == "http" && (parts->host == "127.0.0.1" || parts->host == "localhost");
    }
    // Reached only by a value outside the enumerators, which is refused.
    return false;
}

std::string http_scope_refusal(std::string_view url) { return fmt::format("url not allowed on the configured scope: {}", url); }

std::string opener_scope_refusal(std::string_view url) { return fmt::format("Not allowed to open url {}", url); }

}  // namespace vestral::manifest
