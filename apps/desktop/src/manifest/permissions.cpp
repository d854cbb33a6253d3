#include "manifest/permissions.h"

#include <array>

#include <fmt/format.h>

#include "manifest/url_parts.h"

namespace vestral::manifest {

namespace {

struct Allowed {
    std::string_view command;
    UrlScope scope;
    bool main_only = false;
};

// Byte order of the full names.
constexpr std::array<Allowed, 26> kAllowList = {{
    {"plugin:deep-link|get_current", UrlScope::None},
    {"plugin:dialog|message", UrlScope::None},
    {"plugin:dialog|open", UrlScope::None},
    {"plugin:dialog|save", UrlScope::None},
    {"plugin:event|emit_to", UrlScope::None},
    {"plugin:event|listen", UrlScope::None},
    {"plugin:event|unlisten", UrlScope::None},
    {"plugin:fs|read_file", UrlScope::None},
    {"plugin:fs|stat", UrlScope::None},
    {"plugin:fs|write_text_file", UrlScope::None},
    {"plugin:http|fetch", UrlScope::Loopback, true},
    {"plugin:http|fetch_cancel", UrlScope::Loopback, true},
    {"plugin:http|fetch_cancel_body", UrlScope::Loopback, true},
    {"plugin:http|fetch_read_body", UrlScope::Loopback, true},
    {"plugin:http|fetch_send", UrlScope::Loopback, true},
    {"plugin:opener|open_url", UrlScope::Https},
    {"plugin:opener|reveal_item_in_dir", UrlScope::None},
    {"plugin:window|close", UrlScope::None},
    {"plugin:window|is_maximized", UrlScope::None},
    {"plugin:window|minimize", UrlScope::None},
    {"plugin:window|outer_position", UrlScope::None},
    {"plugin:window|scale_factor", UrlScope::None},
    {"plugin:window|set_position", UrlScope::None},
    {"plugin:window|set_theme", UrlScope::None},
    {"plugin:window|start_dragging", UrlScope::None},
    {"plugin:window|toggle_maximize", UrlScope::None},
}};

constexpr std::array<std::string_view, 3> kWindows = {"dictation-overlay", "live-overlay", "main"};

}  // namespace

std::expected<UrlScope, std::string> check_shell_command(std::string_view command, std::string_view window_label,
                                                         bool local_origin) {
    bool window_ok = false;
    for (std::string_view w : kWindows) window_ok = window_ok || w == window_label;
    if (local_origin && window_ok) {
        for (const Allowed& a : kAllowList) {
            if (a.command == command && (!a.main_only || window_label == "main")) return a.scope;
        }
    }
    return std::unexpected(fmt::format("Command {} not allowed by ACL", command));
}

bool url_allowed(UrlScope scope, std::string_view url) {
    auto parts = desktop::parse_absolute_url(url);
    if (!parts) return false;
    switch (scope) {
        case UrlScope::None: return true;
        case UrlScope::Https: return parts->scheme == "https" && !parts->host.empty();
        case UrlScope::Loopback:
            return parts->scheme == "http" && (parts->host == "127.0.0.1" || parts->host == "localhost");
    }
    return false;
}

std::string http_scope_refusal(std::string_view url) { return fmt::format("url not allowed on the configured scope: {}", url); }

std::string opener_scope_refusal(std::string_view url) { return fmt::format("Not allowed to open url {}", url); }

}  // namespace vestral::manifest
