/*
 * Hands URLs and files to the desktop, blocking until the helper has answered. A URL goes straight
 * to a spawned xdg-open; a file to reveal is first offered over D-Bus, and xdg-open gets its
 * parent folder only if that call brings no reply. No state is kept between calls, so PATH is
 * searched anew for each launch.
 */
#include "platform/linux/xdg_url_opener.h"

#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/env.h"
#include "platform/process_child.h"

namespace vestral::platform {

namespace {

std::filesystem::path find_xdg_open() {
    // With PATH "/usr/bin:/bin" (13 bytes) the first entry ends at 8 and the next starts at 9;
    // there the missing colon is clamped to 13, and start becomes 14, which ends the loop.
    const std::string path = env_var("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        std::filesystem::path dir = path.substr(start, end - start);
        // Empty and relative entries are skipped, so the result does not depend on the working
        // directory.
        if (dir.is_absolute()) {
            std::filesystem::path candidate = dir / "xdg-open";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return "/usr/bin/xdg-open";
}

// Runs xdg-open on one argument and waits for it: it exits once the handler has started.
std::expected<void, std::string> xdg_open(const std::string& target) {
    auto child = ChildProcess::spawn({find_xdg_open(), {target}, environment_for_child()});
    if (!child) return std::unexpected(fmt::format("failed to start xdg-open: {}", child.error().to_string()));
    auto status = child->wait();
    if (!status) return std::unexpected(fmt::format("failed to wait for xdg-open: {}", status.error().to_string()));
    // A signal is tested apart from the code, which is 0 for a killed process.
    if (status->signal || status->code != 0) return std::unexpected(fmt::format("xdg-open failed: {}", status->to_string()));
    return {};
}

bool show_items_over_dbus(const std::filesystem::path& path) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    bool shown = false;
    if (uri != nullptr) {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&items, "s", uri);
        // The call consumes the floating tuple, and the tuple the builder's contents, so neither
        // is freed here. Without an error argument a failure shows only as a null reply, after at
        // most 5000 ms.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        shown = reply != nullptr;
        if (reply != nullptr) g_variant_unref(reply);
        g_free(uri);
    }
    g_object_unref(bus);
    return shown;
}

class XdgUrlOpener final : public UrlOpener {
public:
    std::expected<void, std::string> open_url(const std::string& url) override { return xdg_open(url); }
    std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
        if (show_items_over_dbus(path)) return {};
        return xdg_open(path.parent_path().string());
    }
};

}  // namespace

std::unique_ptr<UrlOpener> make_xdg_url_opener() { return std::make_unique<XdgUrlOpener>(); }

}  // namespace vestral::platform
