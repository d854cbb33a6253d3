#pragma once
// The application manifest, compiled in: identity, the three windows, the security policy, the
// shell's facility settings and the allow-list of shell commands, plus the embedded front end.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/embedded_assets.h"

namespace vestral::manifest {

struct WindowConfig {
    std::string label;
    std::string url;  // page relative to the front-end root, with its query
    std::string title;
    int width = 0;
    int height = 0;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool resizable = false;
    bool focus = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool shadow = false;
    bool accept_first_mouse = false;
    // Common to all three windows.
    bool create = true;
    bool visible = false;
    bool decorations = false;
    bool transparent = true;
    bool drag_drop_enabled = true;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string description;
    std::string package_name;
};

struct ApplicationContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    // Every window's default icon: the app mark, a 32 x 32 RGBA PNG.
    std::span<const std::uint8_t> window_icon_png;
    std::vector<std::string> external_binaries;
    std::string plugin_settings_json;
    PackageInfo package;
    const EmbeddedAssets* assets = nullptr;
};

inline constexpr std::string_view kAppIdentifier = "dev.vestral.desktop";
// The origin of every page the shell loads; the kernel admits requests from it.
inline constexpr std::string_view kAppPageOrigin = "vestral-app://localhost";
// Origins of the shell's own protocols named in the policy.
inline constexpr std::string_view kAssetOrigin = "http://asset.localhost";
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

// The policy text without page hashes.
std::string base_content_security_policy();
// The same with the media of `asset_origin`, where a shell exposes its asset protocol elsewhere.
std::string content_security_policy(std::string_view asset_origin);

// Builds the whole context; it reads nothing outside the program. Run it on a thread with an
// 8 MiB stack.
ApplicationContext build_application_context(const EmbeddedAssets& assets);

const WindowConfig* find_window(const ApplicationContext& context, std::string_view label);

}  // namespace vestral::manifest
