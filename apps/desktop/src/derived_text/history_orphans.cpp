/*
 * Loads the store for a command about to add to it, after clearing out texts whose history entry
 * is gone. The ids are gathered from the scopes of versions and reservations, then looked up in
 * the daemon history and, for those absent there, in the system text history. Only ids missing
 * from both are dropped. A failed lookup keeps everything, because an unreadable history does not
 * prove that an entry was removed.
 */
#include "derived_text/history_orphans.h"

#include <cstdio>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "derived_text/reservation_sweep.h"
#include "history/history_store.h"
#include "system_text_history/history_store.h"

namespace vestral::derived_text {

namespace {

constexpr std::string_view kHistoryScope = "history:";

using IdSet = std::set<std::string, std::less<>>;

// Empty for a scope that names no history entry.
std::string_view history_id_of(std::string_view scope_id) {
    // "history:h1" gives "h1". Both another kind of scope and a bare "history:" give an empty
    // view, which the callers treat as no entry.
    return scope_id.starts_with(kHistoryScope) ? scope_id.substr(kHistoryScope.size()) : std::string_view{};
}

// The ids of the document's history scopes that neither history holds.
std::expected<IdSet, std::string> removed_history_ids(const std::filesystem::path& home, const StoreDocument& document) {
    IdSet named;
    for (const auto& v : document.records) {
        if (auto id = history_id_of(v.scope_id); !id.empty()) named.emplace(id);
    }
    for (const auto& r : document.reservations) {
        if (auto id = history_id_of(r.scope_id); !id.empty()) named.emplace(id);
    }
    if (named.empty()) return IdSet{};
    auto absent = history::absent_history_ids(home / "history", {named.begin(), named.end()});
    if (!absent) return std::unexpected(fmt::format("The daemon history source is unavailable: {}", absent.error().text));
    // The system text history is loaded only when the daemon lacks at least one id.
    if (absent->empty()) return IdSet{};
    auto texts = system_text_history::load_system_text_history(home);
    if (!texts) return std::unexpected(std::move(texts.error()));
    IdSet removed(absent->begin(), absent->end());
    for (const auto& record : texts->records) {
        // An id found here still has its entry, so it is taken off the list of removed ones.
        if (auto found = removed.find(record.id); found != removed.end()) removed.erase(found);
    }
    return removed;
}

}  // namespace

std::expected<StoreDocument, std::string> load_store_for_adding(const std::filesystem::path& home) {
    auto document = load_swept_store(home);
    if (!document) return document;
    auto removed = removed_history_ids(home, *document);
    if (!removed) {
        std::fprintf(stderr, "Derived texts of removed history entries are kept for now: %s\n", removed.error().c_str());
        return document;
    }
    if (removed->empty()) return document;
    // Scopes outside the histories yield the empty id, which was never gathered for lookup, so
    // their items stay.
    const auto of_removed = [&](const auto& item) { return removed->contains(history_id_of(item.scope_id)); };
    std::erase_if(document->records, of_removed);
    std::erase_if(document->reservations, of_removed);
    // Unlike a failed save after the expiry sweep, this one is returned as an error and the
    // command gets no document.
    if (auto saved = save_derived_text_store(home, *document); !saved) return std::unexpected(std::move(saved.error()));
    return document;
}

}  // namespace vestral::derived_text
