/*
 * Turns a tray snapshot into menu items worded in the snapshot's locale. One of two text tables
 * supplies the fixed wording, and the status line and the model submenu are filled from the
 * snapshot. Nothing is kept between calls, so equal snapshots give equal items.
 */
#include "tray_menu/tray_menu_items.h"

namespace vestral::tray_menu {

namespace {

using platform::TrayMenuItem;

struct Texts {
    const char* switching;
    const char* offline;
    const char* no_model;
    const char* ready_prefix;
    const char* open;
    const char* model;
    const char* settings;
    const char* quit;
    const char* get_models;
};

// The initialisers follow the field order of Texts. All fields have the same type, so a swapped
// pair would compile and show the wrong text.
constexpr Texts kEnglish{"Switching…", "Engine offline", "No model selected", "Ready · ", "Open Vestral",
                         "Model", "Settings…", "Quit Vestral", "Get models…"};
constexpr Texts kChinese{"切换中…", "引擎离线", "未选择模型", "就绪 · ", "打开 Vestral",
                         "模型", "设置…", "退出 Vestral", "获取模型…"};

// Anything but exactly "zh-CN" gives English, even "zh".
const Texts& texts_for(std::string_view locale) { return locale == "zh-CN" ? kChinese : kEnglish; }

TrayMenuItem plain(std::string_view id, std::string text, bool enabled = true) {
    return {TrayMenuItem::Kind::Plain, std::string(id), std::move(text), enabled, false, {}};
}

TrayMenuItem separator() { return {TrayMenuItem::Kind::Separator, {}, {}, true, false, {}}; }

}  // namespace

std::string tray_status_text(const TrayStatus& status, std::string_view locale) {
    const Texts& t = texts_for(locale);
    switch (status.kind) {
        case TrayStatus::Kind::Switching: return t.switching;
        case TrayStatus::Kind::EngineOffline: return t.offline;
        case TrayStatus::Kind::NoModelSelected: return t.no_model;
        case TrayStatus::Kind::Ready: return t.ready_prefix + status.model;
    }
    // Reached only by a value outside the enumeration, which then reads as offline.
    return t.offline;
}

std::vector<TrayMenuItem> tray_menu_items(const TrayMenuSnapshot& snapshot) {
    const Texts& t = texts_for(snapshot.locale);
    TrayMenuItem models{TrayMenuItem::Kind::Submenu, {}, t.model, true, false, {}};
    for (const auto& entry : snapshot.models) {
        // The prefix marks the item as a model and keeps the reference after it: entry "a:b"
        // becomes "vestral-tray-model:a:b".
        models.children.push_back(
            {TrayMenuItem::Kind::Check, std::string(kModelItemPrefix) + entry.id, entry.label, true, entry.selected, {}});
    }
    // Keeps the submenu from being empty when there are no models to offer.
    if (snapshot.models.empty()) models.children.push_back(plain(kGetModelsItemId, t.get_models));
    return {plain(kStatusItemId, tray_status_text(snapshot.status, snapshot.locale), false),
            separator(),
            plain(kOpenItemId, t.open),
            std::move(models),
            plain(kSettingsItemId, t.settings),
            separator(),
            plain(kQuitItemId, t.quit)};
}

}  // namespace vestral::tray_menu
