/*
 * Puts a real tray icon on the session bus, reads its menu back with dbusmenu's GetLayout and
 * compares it with the items computed directly from the same store and sources. The test's thread
 * owns the tray and runs the GLib main context, while a reader thread makes blocking calls over a
 * second connection. Both sides are written as the same indented text, so one string comparison
 * covers labels, order, nesting and separators. The reader's strings may be looked at only after
 * it has been joined.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <thread>

#include "../../../../libs/vestral-core/tests/model_store/store_fixture.h"
#include "../dispatch/fake_window_shell.h"
#include "display_session.h"
#include "platform/linux/ayatana_tray_host.h"
#include "tray_menu/tray_controller.h"
#include "tray_menu/tray_menu_items.h"

namespace vestral::tray_menu {
namespace {

using testing::ScopedEnv;
using testing::StoreTree;

// Fixed answers, so that the exported menu and the expected one cannot differ through their
// sources.
class NoSources final : public TraySources {
public:
    // Here {} makes an empty optional, not an optional that holds an empty map.
    std::optional<std::map<std::string, std::string>> local_settings(const std::filesystem::path&) override { return {}; }
    bool kernel_running() override { return true; }
    std::optional<std::vector<TrayCatalogModel>> catalog_models(const std::filesystem::path&) override { return {}; }
    std::optional<std::string> committed_default_model() override { return "whisper:q8_0"; }
    std::expected<void, std::string> sync_default_model(const std::string&) override { return {}; }
};

// dbusmenu labels mark mnemonics with '_' and write a literal one as "__".
std::string without_mnemonics(const char* label) {
    std::string out;
    for (const char* p = label; *p != '\0'; ++p) {
        // Steps over the marker and keeps what follows: "_Open" gives "Open" and "a__b" gives
        // "a_b". A lone '_' at the end must leave the loop here, or the loop's own ++p would go
        // past the terminator.
        if (*p == '_' && *++p == '\0') break;
        out += *p;
    }
    return out;
}

// The labels of an exported dbusmenu layout (u(ia{sv}av)), depth-first, submenu items indented.
void collect_labels(GVariant* node, const std::string& indent, std::string& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // '@' hands out new references to both containers, hence the two unrefs at the end.
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    // "&s" borrows the text from props, so label and type are valid only until props is released.
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    if (type && std::string(type) == "separator") {
        out += indent + "---\n";
    } else if (label) {
        out += indent + without_mnemonics(label) + "\n";
    }
    // The root has id 0 and no line of its own, so the first level of items stays unindented, as
    // in expected_labels.
    const std::string child_indent = id == 0 ? indent : indent + "  ";
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Elements of an "av" are boxed in a variant, so both the box and its content need
        // releasing.
        GVariant* child = g_variant_get_variant(boxed);
        collect_labels(child, child_indent, out);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

// Writes items in the form collect_labels gives: "---" for a separator and two more spaces for
// each level of submenu.
std::string expected_labels(const std::vector<platform::TrayMenuItem>& items, const std::string& indent = "") {
    std::string out;
    for (const auto& item : items) {
        out += indent + (item.kind == platform::TrayMenuItem::Kind::Separator ? "---" : item.text) + "\n";
        out += expected_labels(item.children, indent + "  ");
    }
    return out;
}

TEST(AyatanaTray, ExportsTheEnglishMenuOverDBus) {
    testing::ensure_gtk_display();
    StoreTree store;
    ScopedEnv home("VESTRAL_HOME", store.home().string());
    store.pack("whisper", "q8_0", 'a', 16);
    testing::TempDir icons;
    testing::FakeWindowShell shell;
    NoSources sources;
    platform::AyatanaTrayHost host(icons.path());
    // Runs the task inline and reports it as started, so a collection is over when the call that
    // asked for it returns.
    TrayController tray(shell, host, sources, [](std::function<void()> task) { task(); return true; });
    ASSERT_TRUE(tray.build_tray_icon());
    const std::string expected = expected_labels(tray_menu_items(collect_tray_snapshot(store.home(), false, sources)));
    // Keeps the final comparison from passing on two menus that are equally wrong: the installed
    // default model must show as ready.
    ASSERT_NE(expected.find("Ready · whisper q8_0"), std::string::npos) << expected;

    GError* error = nullptr;
    // The unique name of this process's shared connection is the address under which the reader
    // looks for the menu.
    GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(own, nullptr);
    const std::string owner = g_dbus_connection_get_unique_name(own);

    // Asked from another connection on another thread while this thread serves the menu.
    std::atomic<bool> done{false};
    std::string labels;
    std::string failure;
    std::thread reader([&] {
        GError* e = nullptr;
        // A private connection is needed because g_bus_get_sync would hand back the shared one the
        // test already uses.
        GDBusConnection* other = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        if (other == nullptr) {
            failure = e->message;
        } else {
            const gchar* no_properties[] = {nullptr};
            GVariant* reply = nullptr;
            // The menu object is exported once the indicator's own bus lookup has come back on
            // the main loop; until then the bus answers that no object is at that path.
            for (int attempt = 0; reply == nullptr && attempt < 1000; ++attempt) {
                // Only "not there yet" errors are retried. Others leave the loop with e still set,
                // which the failure text below reads; a retried error must be cleared before e is
                // used again.
                if (e != nullptr) {
                    if (!g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) &&
                        !g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) {
                        break;
                    }
                    g_clear_error(&e);
                    g_usleep(10'000);
                }
                reply = g_dbus_connection_call_sync(
                    other, owner.c_str(), "/org/ayatana/NotificationItem/vestral_main/Menu", "com.canonical.dbusmenu",
                    "GetLayout", g_variant_new("(ii^as)", 0, -1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"),
                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
            }
            if (reply == nullptr) {
                failure = e->message;
            } else {
                // Child 0 of the reply is the layout's revision and child 1 its root node.
                GVariant* layout = g_variant_get_child_value(reply, 1);
                collect_labels(layout, "", labels);
                g_variant_unref(layout);
                g_variant_unref(reply);
            }
            g_object_unref(other);
        }
        done = true;
        // The main thread may be blocked inside an iteration; without the wakeup it could sleep on
        // after done was set.
        g_main_context_wakeup(nullptr);
    });
    // Serves the menu until the reader has its answer, however long a loaded machine takes.
    while (!done.load()) g_main_context_iteration(nullptr, TRUE);
    reader.join();
    g_object_unref(own);
    ASSERT_TRUE(failure.empty()) << failure;
    EXPECT_EQ(labels, expected);
}

}  // namespace
}  // namespace vestral::tray_menu
