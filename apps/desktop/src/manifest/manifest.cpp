/*
 * Assembles the application's fixed settings into one context: identity, windows, security policy,
 * plugin settings and icons. Everything comes from constants here or from tables built into the
 * program. The context owns its strings but only refers to the asset table and the icon bytes, so
 * both must outlive it.
 */
#include "manifest/manifest.h"

#include <fmt/format.h>

#include "tray_menu/tray_icons.h"

namespace vestral::manifest {

namespace {

// Static fallback only: the update check picks the channel and its manifest at run time.
constexpr std::string_view kPluginSettings =
    R"({"deep-link":{"desktop":{"schemes":["vestral"]}},"updater":{)"
    R"("//":"The update-signing key pair and its password come from the packaging environment; the endpoint list is a static fallback, the release channel and its manifest address are chosen at run time by the update check.",)"
    R"("endpoints":["https://download.vestral.invalid/desktop/stable/latest.json"],"pubkey":"","windows":{"installMode":"passive"}}})";

// The only window with a minimum size and the only one that is resizable. Visibility is left at
// its default of false, so it starts hidden.
WindowConfig main_window() {
    WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = "Vestral Desktop";
    w.width = 1040;
    w.height = 760;
    w.min_width = 840;
    w.min_height = 620;
    w.resizable = true;
    w.focus = true;
    w.shadow = true;
    return w;
}

// Shared shape of the two floating windows: above others, absent from the taskbar, and by default
// neither resizable nor focused. Only the live captions pass true for first_mouse.
WindowConfig overlay(std::string label, std::string url, std::string title, int width, int height, bool first_mouse) {
    WindowConfig w;
    w.label = std::move(label);
    w.url = std::move(url);
    w.title = std::move(title);
    w.width = width;
    w.height = height;
    w.always_on_top = true;
    w.skip_taskbar = true;
    w.accept_first_mouse = first_mouse;
    return w;
}

}  // namespace

std::string base_content_security_policy() { return content_security_policy(kAssetOrigin); }

// The first placeholder is the asset origin under media-src, the second the IPC origin under
// connect-src. Keep script-src 'self' spelled exactly so: the asset server searches for that text
// to insert the script hashes, and without a match they would be missing from the policy. The
// loopback entries use a port wildcard, so a local server may listen on any port.
std::string content_security_policy(std::string_view asset_origin) {
    return fmt::format(
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
        "img-src 'self' data:; media-src 'self' asset: {}; connect-src 'self' ipc: {} http://127.0.0.1:* "
        "http://localhost:* ws://127.0.0.1:* ws://localhost:*; object-src 'none'; base-uri 'none'; frame-ancestors 'none'",
        asset_origin, kIpcOrigin);
}

ApplicationContext build_application_context(const EmbeddedAssets& assets) {
    ApplicationContext c;
    c.product_name = "Vestral Desktop";
    // The version is repeated in the package record below; change both together.
    c.version = "0.1.24";
    c.identifier = std::string(kAppIdentifier);
    // Labels are the keys find_window looks up. Both overlays load the same page, and the query
    // tells it which one to show.
    c.windows = {main_window(),
                 overlay("dictation-overlay", "index.overlay.html?overlay=dictation", "Vestral Dictation", 240, 46, false),
                 overlay("live-overlay", "index.overlay.html?overlay=live", "Vestral Live Captions", 480, 136, true)};
    c.content_security_policy = base_content_security_policy();
    c.dev_url = "http://127.0.0.1:1420/";
    c.frontend_dist = "../dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    c.external_binaries = {"binaries/vestral"};
    c.plugin_settings_json = std::string(kPluginSettings);
    c.package = {"Vestral Desktop", "0.1.24", "Vestral desktop shell", "vestral-desktop"};
    c.assets = &assets;
    c.window_icon_png = tray_menu::normal_tray_icon_png();
    return c;
}

// Returns null for an unknown label. The pointer refers into the context's vector, so it is
// invalid once the context is destroyed or its window list reallocates.
const WindowConfig* find_window(const ApplicationContext& context, std::string_view label) {
    for (const WindowConfig& w : context.windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

}  // namespace vestral::manifest
