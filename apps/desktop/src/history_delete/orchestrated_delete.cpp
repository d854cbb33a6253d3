/*
 * Deletes one history entry from the store the request names, together with the texts and grants
 * derived from it. Both store mutexes are held through the lookup, the tombstone, the source
 * deletion and the clean-up, so these run as one sequence. The tombstone is recorded before the
 * source goes and cleared last, after the derived texts are gone. A failed source deletion returns
 * an error, whereas a failed clean-up after it still reports success with a flag set. The store
 * work arrives through DeletionSteps, which store_steps fills with the real functions.
 */
#include "history_delete/orchestrated_delete.h"

#include <cstdio>

#include <fmt/format.h>

#include "config/paths.h"
#include "history/history_store.h"
#include "system_text_history/history_commands.h"

namespace vestral::history_delete {

namespace {

constexpr std::uint64_t kMaxRevision = 8'640'000'000'000'000;
constexpr std::string_view kRevisionInvalid = "The history deletion revision is invalid.";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// An empty optional means the store has no such entry; an error means it could not tell. For the
// named store, the caller goes on with the clean-up in the first case and stops in the second.
std::expected<std::optional<std::uint64_t>, std::string> look_up_source(const Home& home, const Request& request) {
    if (request.storage == "daemon") {
        auto entry = history::get_history_entry(home / "history", request.id);
        if (!entry && entry.error().kind == history::HistoryStoreError::Kind::NotFound) return std::nullopt;
        if (!entry) return std::unexpected(fmt::format("The daemon history source is unavailable: {}", entry.error().text));
        if (!*entry) return std::nullopt;
        return (*entry)->entry.revision;
    }
    auto record = system_text_history::find_system_text_history_record(home, request.id);
    if (!record && record.error() == system_text_history::kNotFound) return std::nullopt;
    if (!record) return std::unexpected(std::move(record.error()));
    return record->revision;
}

// The same id looked up in the store the request does not name.
Request in_other_storage(Request request) {
    // Works for two storage names only: daemon gives desktop and anything else gives daemon, so
    // the name must be validated first.
    request.storage = request.storage == "daemon" ? "desktop" : "daemon";
    return request;
}

std::expected<void, std::string> delete_source(const Home& home, const Request& request) {
    if (request.storage == "daemon") {
        auto deleted = history::delete_history_entry(home / "history", request.id, request.revision);
        // An entry that is already gone counts as deleted, so a repeated request gets past this
        // step to finish its clean-up.
        if (deleted || deleted.error().kind == history::HistoryStoreError::Kind::NotFound) return {};
        if (deleted.error().kind == history::HistoryStoreError::Kind::RevisionConflict) {
            return fail("The daemon history source revision changed; retry deletion with the current source revision.");
        }
        return std::unexpected(fmt::format("The daemon history source could not be deleted: {}", deleted.error().text));
    }
    auto record = system_text_history::find_system_text_history_record(home, request.id);
    if (!record && record.error() == system_text_history::kNotFound) return {};
    if (!record) return std::unexpected(std::move(record.error()));
    // This store's delete call takes only the id, so the revision is compared here first: a
    // request for 3 against a stored 4 stops and deletes nothing.
    if (record->revision != request.revision) return fail("The native history source revision is stale.");
    auto deleted = system_text_history::delete_system_text_history_record(home, request.id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
}

}  // namespace

// The revoke step captures derived by reference, so the returned steps must not outlive that
// store.
DeletionSteps store_steps(derived_text::DerivedTextStore& derived) {
    return DeletionSteps{
        .look_up_source = &look_up_source,
        .record_tombstone = &derived_text::record_history_deletion_tombstone,
        .restore_tombstone = &derived_text::restore_history_deletion_tombstone,
        .delete_source = &delete_source,
        .revoke_grants = [&derived](std::string_view source_id) { return derived_text::revoke_derived_content_grants(derived, source_id); },
        .delete_derived = &derived_text::delete_derived_text_scope,
        .clear_tombstone = &derived_text::clear_history_deletion_tombstone,
    };
}

std::expected<HistoryDeleteResult, std::string> history_delete_orchestrated(std::string_view window_label,
                                                                            system_text_history::SystemTextHistoryStore& history,
                                                                            derived_text::DerivedTextStore& derived,
                                                                            const Request& request, const DeletionSteps& steps) {
    if (window_label != "main") return fail(system_text_history::kWrongWindow);
    auto history_guard = history.mutex.lock();
    if (history_guard.poisoned()) return fail(system_text_history::kUnavailable);
    // Taken after the history mutex; other code that needs both must keep this order, or the two
    // can deadlock.
    auto derived_guard = derived.store_mutex.lock();
    if (derived_guard.poisoned()) return fail("Derived text store failed.");
    const auto home = config::resolve_home_dir();
    if (!home) return fail(config::kHomeDirUnresolved);

    if (request.storage == "daemon") {
        // A daemon revision may be 0, while the desktop check below starts at 1.
        if (request.revision > kMaxRevision) return fail(kRevisionInvalid);
    } else if (request.storage == "desktop") {
        if (!system_text_history::valid_history_id(request.id)) return fail(system_text_history::kInvalidId);
        if (request.revision < 1 || request.revision > kMaxRevision) return fail(kRevisionInvalid);
    } else {
        return fail("The history deletion storage is invalid.");
    }
    auto current = steps.look_up_source(*home, request);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!current->has_value()) {
        // The named store lacks the id, so its entry is gone; while the other store holds an entry
        // under the id, the derived texts and grants under it are that entry's. An other store
        // that cannot be read does not hold up the request, or a deleted entry's clean-up never ends.
        auto elsewhere = steps.look_up_source(*home, in_other_storage(request));
        if (elsewhere && elsewhere->has_value()) return HistoryDeleteResult{true, 0, false};
    }

    // Grants and derived texts are keyed by this: id abc gives history:abc. The storage name is
    // not part of it, which is why the other store is checked above.
    const std::string source_id = "history:" + request.id;
    auto now = system_text_history::system_clock_ms();
    if (!now) return std::unexpected(std::move(now.error()));
    const HistoryDeletionTombstone tombstone{request.id, request.storage, source_id, request.revision, *now};
    // A derived-text store that cannot take the tombstone does not keep the entry: its derived
    // texts are read only while the entry exists, and go with a repeated request or with the
    // store's next addition.
    auto recorded = steps.record_tombstone(*home, tombstone, current->has_value(), current->value_or(0));
    // There are three outcomes: an error goes on without a tombstone, an empty value stops here
    // before the source is touched, and a value is kept for restore_tombstone to undo the record.
    if (recorded && !*recorded) return fail("The history deletion context does not match the current source revision.");

    if (auto deleted = steps.delete_source(*home, request); !deleted) {
        // The entry stays, so its derived texts stay readable as before this call.
        if (recorded) {
            if (auto restored = steps.restore_tombstone(*home, tombstone, **recorded); !restored) {
                std::fprintf(stderr, "History deletion tombstone could not be restored: %s\n", restored.error().c_str());
            }
        }
        return std::unexpected(std::move(deleted.error()));
    }
    // A failed revoke does not stop the clean-up; it is remembered and reported in the last field
    // of the result.
    const bool revoke_failed = !steps.revoke_grants(source_id);
    // The source is already gone, so the result is still a success, with no derived texts removed
    // and the unfinished flag set.
    if (!recorded) {
        std::fprintf(stderr, "Derived history cleanup is unavailable: %s\n", recorded.error().c_str());
        return HistoryDeleteResult{true, 0, true};
    }
    auto removed = steps.delete_derived(*home, source_id);
    if (!removed) {
        std::fprintf(stderr, "Derived history cleanup is pending retry: %s\n", removed.error().c_str());
        // Returning here skips clear_tombstone, so the tombstone is not cleared while derived
        // texts may remain.
        return HistoryDeleteResult{true, 0, true};
    }
    const bool clear_failed = !steps.clear_tombstone(*home, request.id);
    return HistoryDeleteResult{true, *removed, revoke_failed || clear_failed};
}

}  // namespace vestral::history_delete
