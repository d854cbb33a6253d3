/*
 * Carries out the stored side of deleting a history entry, and its undoing. Tombstone changes and
 * scope removal each run as one cycle of lock, load, change and save through with_store, so
 * nothing read in one call is relied on in the next. What recording reports in TombstoneRecorded
 * is the exception: the caller hands it back to restore_history_deletion_tombstone to reverse the
 * step. Revoking grants touches only the table in memory, under its own mutex.
 */
#include "derived_text/history_cleanup.h"

#include <algorithm>

#include "derived_text/reservation_sweep.h"
#include "derived_text/store_lock.h"
#include "derived_text/text_rules.h"

namespace vestral::derived_text {

namespace {

// Lock, load, change, save when `change` says so; the lock is released on every path.
template <class Change>
auto with_store(const std::filesystem::path& home, Change change) -> decltype(change(std::declval<StoreDocument&>()).first) {
    auto lock = lock_derived_text_store(home);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto document = load_derived_text_store(home);
    if (!document) return std::unexpected(std::move(document.error()));
    auto [result, changed] = change(*document);
    // The change was made to a loaded copy, so a failed result or an unchanged document leaves the
    // file as it was.
    if (result && changed) {
        if (auto saved = save_derived_text_store(home, *document); !saved) return std::unexpected(std::move(saved.error()));
    }
    return result;
}

}  // namespace

std::expected<std::expected<TombstoneRecorded, TombstoneConflict>, std::string> record_history_deletion_tombstone(
    const std::filesystem::path& home, const HistoryDeletionTombstone& tombstone, bool source_found, std::uint64_t current_revision) {
    using Recorded = std::expected<TombstoneRecorded, TombstoneConflict>;
    using Outcome = std::expected<Recorded, std::string>;
    // A mismatch is a successful outcome holding an inner error, which lets the caller tell it
    // from a store that could not be locked, read or saved.
    const Outcome conflict(Recorded(std::unexpected(TombstoneConflict::Mismatch)));
    return with_store(home, [&](StoreDocument& document) -> std::pair<Outcome, bool> {
        auto found = std::find_if(document.tombstones.begin(), document.tombstones.end(),
                                  [&](const HistoryDeletionTombstone& t) { return t.history_id == tombstone.history_id; });
        if (found == document.tombstones.end()) {
            document.tombstones.push_back(tombstone);
            return {TombstoneRecorded{std::nullopt, true}, true};
        }
        // A tombstone for the same id but another storage or source belongs to a different entry
        // and must not be replaced.
        if (found->storage != tombstone.storage || found->source_id != tombstone.source_id) {
            return {conflict, false};
        }
        // Repeating a deletion keeps the first tombstone with its creation time. Because written
        // stays false, a later restore leaves it alone.
        if (found->source_revision == tombstone.source_revision) return {TombstoneRecorded{}, false};
        // With a tombstone at revision 4 and a request for 5, the replacement goes through if the
        // entry is at 5 or already gone, and is a mismatch if the entry is at 6.
        if (source_found && current_revision != tombstone.source_revision) return {conflict, false};
        // The old tombstone is copied before it is overwritten, since restoring needs it whole.
        TombstoneRecorded recorded{*found, true};
        *found = tombstone;
        return {recorded, true};
    });
}

std::expected<void, std::string> restore_history_deletion_tombstone(const std::filesystem::path& home, const HistoryDeletionTombstone& written,
                                                                    const TombstoneRecorded& recorded) {
    if (!recorded.written) return {};
    return with_store(home, [&](StoreDocument& document) -> std::pair<std::expected<void, std::string>, bool> {
        // The whole tombstone is compared, not just its history id, so only the one this caller
        // wrote is undone.
        auto found = std::find_if(document.tombstones.begin(), document.tombstones.end(),
                                  [&](const HistoryDeletionTombstone& t) { return t == written; });
        if (found == document.tombstones.end()) return {{}, false};  // another call changed it since
        if (recorded.replaced) {
            *found = *recorded.replaced;
        } else {
            document.tombstones.erase(found);
        }
        return {{}, true};
    });
}

std::expected<bool, std::string> clear_history_deletion_tombstone(const std::filesystem::path& home, std::string_view history_id) {
    return with_store(home, [&](StoreDocument& document) -> std::pair<std::expected<bool, std::string>, bool> {
        // The flag serves as both the answer and the sign to save, so clearing an id without a
        // tombstone writes nothing.
        const bool removed = std::erase_if(document.tombstones, [&](const HistoryDeletionTombstone& t) { return t.history_id == history_id; }) > 0;
        return {removed, removed};
    });
}

std::expected<std::uint64_t, std::string> delete_derived_text_scope(const std::filesystem::path& home, std::string_view scope_id) {
    const auto now = derived_text_now_ms();
    if (!now) return std::unexpected(now.error());
    return with_store(home, [&](StoreDocument& document) -> std::pair<std::expected<std::uint64_t, std::string>, bool> {
        auto swept = sweep_expired_reservations(document, *now);
        if (!swept) return {std::unexpected(std::move(swept.error())), false};
        const auto versions = std::erase_if(document.records, [&](const DerivedTextVersion& v) { return v.scope_id == scope_id; });
        const auto reservations = std::erase_if(document.reservations, [&](const auto& r) { return r.scope_id == scope_id; });
        // Only versions are counted in the answer, but a swept or removed reservation also causes
        // a save. Two versions and one reservation give 2; a lone reservation gives 0 and is still
        // saved away.
        return {static_cast<std::uint64_t>(versions), *swept || versions + reservations > 0};
    });
}

std::expected<void, std::string> revoke_derived_content_grants(DerivedTextStore& store, std::string_view source_id) {
    auto guard = store.grants_mutex.lock();
    if (guard.poisoned()) return std::unexpected(std::string("Derived text grants are unavailable."));
    // Grants are matched by source id alone, so those of every window, track and version of the
    // source go together.
    std::erase_if(store.grants, [&](const auto& entry) { return entry.second.source_id == source_id; });
    return {};
}

}  // namespace vestral::derived_text
