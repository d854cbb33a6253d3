/*
 * Collects one snapshot of what the tray menu shows, from the local settings, the kernel's state,
 * the cached catalog and the installed packs. A source that yields nothing narrows the result
 * instead of failing it. The lists of packs built on the way hold pointers into `installed`, which
 * therefore must not change once they are filled.
 */
#include "tray_menu/tray_snapshot.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <memory>

#include "model_store/store_listing.h"
#include "tray_menu/tray_locale.h"

namespace vestral::tray_menu {

namespace {

std::string unicode_upper(const std::string& text) {
    std::unique_ptr<gchar, decltype(&g_free)> upper(g_utf8_strup(text.c_str(), static_cast<gssize>(text.size())), &g_free);
    return upper ? std::string(upper.get()) : text;
}

// Packs the catalog knows as something other than a speech model are not offered.
bool shown_in_tray(const model_store::InstalledPack& pack, const std::optional<std::vector<TrayCatalogModel>>& catalog) {
    // Without a catalog no pack can be ruled out; a pack the catalog does not list is kept below
    // as well.
    if (!catalog) return true;
    const auto it = std::find_if(catalog->begin(), catalog->end(),
                                 [&](const TrayCatalogModel& model) { return model.id == pack.model_id; });
    return it == catalog->end() || it->kind == "asr-model";
}

}  // namespace

TrayMenuSnapshot collect_tray_snapshot(const std::filesystem::path& home, bool switching, TraySources& sources) {
    TrayMenuSnapshot snapshot;
    snapshot.locale = tray_menu_locale(sources.local_settings(home));
    const bool running = sources.kernel_running();
    const auto catalog = sources.catalog_models(home);
    std::vector<model_store::InstalledPack> installed;
    // A failed listing counts as no installed packs.
    if (auto listing = model_store::list_installed_packs(home)) installed = std::move(listing->packs);

    std::optional<std::string> default_model;
    const model_store::InstalledPack* current = nullptr;
    // The default is asked for only while the kernel runs, so an offline menu marks no model.
    if (running) {
        default_model = sources.committed_default_model();
        // Searches all installed packs, not just those shown: a default left out of the menu still
        // gives the Ready status.
        for (const auto& pack : installed) {
            if (default_model && pack.pull == *default_model) {
                current = &pack;
                break;
            }
        }
    }

    std::vector<const model_store::InstalledPack*> shown;
    for (const auto& pack : installed) {
        if (shown_in_tray(pack, catalog)) shown.push_back(&pack);
    }
    std::stable_sort(shown.begin(), shown.end(), [](const auto* a, const auto* b) { return a->pull < b->pull; });
    std::map<std::string, size_t> per_model;
    for (const auto* pack : shown) ++per_model[pack->model_id];

    for (const auto* pack : shown) {
        std::string label = pack->display_name;
        // The quant is added only where it is needed to tell packs apart: two shown packs "Foo" of
        // one model, "q4" and "q8", become "Foo (Q4)" and "Foo (Q8)".
        if (per_model[pack->model_id] > 1) label += " (" + unicode_upper(pack->quant) + ")";
        snapshot.models.push_back({pack->pull, std::move(label), default_model && *default_model == pack->pull});
    }

    // A switch in progress takes precedence over every other status, offline included.
    if (switching) {
        snapshot.status = {TrayStatus::Kind::Switching, {}};
    } else if (!running) {
        snapshot.status = {TrayStatus::Kind::EngineOffline, {}};
    } else if (current != nullptr) {
        snapshot.status = {TrayStatus::Kind::Ready, current->display_name};
    } else {
        snapshot.status = {TrayStatus::Kind::NoModelSelected, {}};
    }
    return snapshot;
}

}  // namespace vestral::tray_menu
