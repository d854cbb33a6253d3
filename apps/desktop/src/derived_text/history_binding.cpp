/*
 * Ties a selection of derived texts to the history entry it claims to come from. The shape check
 * looks only at the selection's own values; the source check reads the entry from the daemon or
 * the desktop history and compares revisions. The loader runs the source check, reads the swept
 * store, looks for a pending deletion and runs the source check again. It does not run the shape
 * check itself.
 */
#include "derived_text/history_binding.h"

#include <algorithm>

#include <fmt/format.h>

#include "derived_text/reservation_sweep.h"
#include "derived_text/text_rules.h"
#include "history/history_store.h"
#include "system_text_history/history_store.h"

namespace vestral::derived_text {

namespace {

constexpr std::string_view kStale = "The native history source context is stale.";

}  // namespace

std::expected<void, std::string> validate_history_selection(const HistoryDerivedTextSelection& s) {
    if (!is_identifier(s.history_id)) return refuse("The history id is invalid.");
    if (!is_identifier(s.source_id)) return refuse("The history source id is invalid.");
    // Desktop revisions start at 1, while a daemon entry may be at revision 0. Valid tombstones
    // follow the same split.
    const bool storage_ok = (s.storage == "desktop" && s.history_revision >= 1) || s.storage == "daemon";
    // A missing offset counts as 0 and a missing limit is accepted. An offset of 10'000 passes and
    // 10'001 is refused.
    if (!storage_ok || s.history_revision > kMaxSafeInteger || s.source_revision > kMaxSafeInteger || s.offset.value_or(0) > 10'000 ||
        (s.limit && (*s.limit < 1 || *s.limit > 128))) {
        return refuse("The history derived-text selection is invalid.");
    }
    return {};
}

std::expected<void, std::string> check_history_source(const std::filesystem::path& home, const HistoryDerivedTextSelection& s) {
    if (s.source_id != "history:" + s.history_id) return refuse("The history derived-text source context is not bound to the selected history entry.");
    std::uint64_t revision = 0;
    if (s.storage == "daemon") {
        auto entry = history::get_history_entry(home / "history", s.history_id);
        if (!entry) return std::unexpected(fmt::format("The daemon history source is unavailable: {}", entry.error().text));
        if (!*entry) return refuse("The daemon history source entry was not found.");
        if ((*entry)->entry.id != s.history_id) return refuse("The daemon history source identity is invalid.");
        revision = (*entry)->entry.revision;
    } else if (s.storage == "desktop") {
        auto record = system_text_history::get_system_text_history_record_for_revision(home, s.history_id, s.history_revision);
        if (!record) return std::unexpected(std::move(record.error()));
        revision = record->revision;
    } else {
        return refuse("The history derived-text selection is invalid.");
    }
    // Both revisions of the selection must equal the entry's present one: with the entry at 7, a
    // history revision of 7 and a source revision of 6 is stale.
    if (revision != s.history_revision || revision != s.source_revision) return refuse(kStale);
    return {};
}

std::expected<StoreDocument, std::string> load_history_bound_store(const std::filesystem::path& home, const HistoryDerivedTextSelection& s) {
    if (auto bound = check_history_source(home, s); !bound) return std::unexpected(std::move(bound.error()));
    auto document = load_swept_store(home);
    if (!document) return document;
    // The id alone decides, whatever storage or revision the tombstone names.
    if (std::any_of(document->tombstones.begin(), document->tombstones.end(), [&](const auto& t) { return t.history_id == s.history_id; })) {
        return refuse("The selected history entry is pending deletion.");
    }
    // The histories are separate from the store file, so the entry may have changed or gone while
    // the store was being read. Without this second check a text could be returned for a revision
    // that no longer exists.
    if (auto bound = check_history_source(home, s); !bound) return std::unexpected(std::move(bound.error()));
    return document;
}

}  // namespace vestral::derived_text
