/*
 * Turns what the fake platform objects recorded into JSON text for a test to read. Every report
 * starts from a writer whose top-level object is already open and holds "ok", adds its own keys,
 * closes that object and takes the finished text. The fakes are passed by const reference, and
 * lists keep the order in which the fake holds them.
 */
#include "test_bridge/control_reports.h"

#include <algorithm>

#include "json/writer.h"
#include "tray_menu/tray_icons.h"

namespace vestral::test_bridge {

namespace {

void strings(json::Writer& w, const std::vector<std::string>& list) {
    w.begin_array();
    for (const std::string& s : list) w.string(s);
    w.end_array();
}

// Calls itself for each item's children, so nested submenus keep their shape. An item without
// children still gets an empty "children" array, so readers can rely on the key.
void menu_items(json::Writer& w, const std::vector<platform::TrayMenuItem>& items) {
    w.begin_array();
    for (const platform::TrayMenuItem& item : items) {
        w.begin_object();
        w.key("id");
        w.string(item.id);
        w.key("text");
        w.string(item.text);
        w.key("enabled");
        w.boolean(item.enabled);
        w.key("checked");
        w.boolean(item.checked);
        w.key("children");
        menu_items(w, item.children);
        w.end_object();
    }
    w.end_array();
}

// The object is still open on return: the caller must add its keys and call end_object before
// take, or the JSON stays incomplete.
json::Writer ok_report() {
    json::Writer w;
    w.begin_object();
    w.key("ok");
    w.boolean(true);
    return w;
}

}  // namespace

std::string dialogs_report(const platform::ScriptedDialogHost& dialogs) {
    json::Writer w = ok_report();
    w.key("shown");
    w.begin_array();
    for (const auto& shown : dialogs.shown()) {
        w.begin_object();
        w.key("kind");
        w.string(shown.kind);
        w.key("window");
        w.string(shown.window);
        w.key("title");
        w.string(shown.title);
        w.key("text");
        w.string(shown.text);
        w.key("choices");
        strings(w, shown.choices);
        w.end_object();
    }
    w.end_array();
    w.key("waiting");
    w.u64(dialogs.waiting());
    w.end_object();
    return w.take();
}

std::string opened_report(const platform::RecordingUrlOpener& opener) {
    json::Writer w = ok_report();
    w.key("urls");
    strings(w, opener.urls());
    w.key("revealed");
    strings(w, opener.revealed());
    w.end_object();
    return w.take();
}

std::string tray_report(const platform::FakeTrayHost& tray) {
    json::Writer w = ok_report();
    w.key("icons");
    w.begin_array();
    for (const auto& [id, icon] : tray.icons) {
        w.begin_object();
        w.key("id");
        w.string(id);
        w.key("tooltip");
        w.string(icon.spec.tooltip);
        w.key("picture");
        // The picture is named by comparing PNG bytes with the application's own two icons, so a
        // test need not decode an image. Bytes that match neither give "other".
        w.string(std::ranges::equal(icon.spec.png, tray_menu::dictation_tray_icon_png()) ? "dictation"
                 : std::ranges::equal(icon.spec.png, tray_menu::normal_tray_icon_png())  ? "normal"
                                                                                         : "other");
        w.key("menu");
        // The cast gives null both for an icon without a menu and for a menu of another type;
        // either is reported as an empty array.
        auto* menu = dynamic_cast<const platform::FakeTrayMenu*>(icon.menu.get());
        menu_items(w, menu != nullptr ? menu->items : std::vector<platform::TrayMenuItem>{});
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

std::string windows_report(const platform::MemoryWindowControls& windows) {
    json::Writer w = ok_report();
    w.key("steps");
    strings(w, windows.steps);
    w.end_object();
    return w.take();
}

}  // namespace vestral::test_bridge
