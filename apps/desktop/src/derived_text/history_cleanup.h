#pragma once
// The derived side of a history deletion: a tombstone that hides the entry's derived texts from
// before its deletion until their removal, the removal of its scope, and the revocation of the
// content grants issued for it. Each store operation takes the file lock itself; callers hold
// the store mutex of `DerivedTextStore`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/poisonable_mutex.h"
#include "derived_text/store_file.h"

namespace vestral::derived_text {

// A grant to read one derived version once, from the window it was issued to, until its expiry
// on the monotonic clock.
struct ContentGrant {
    std::string window;
    std::string storage;
    std::string history_id;
    std::uint64_t history_revision = 0;
    std::string scope_id;
    std::string track_id;
    std::string source_id;
    std::uint64_t version = 0;
    std::uint64_t source_revision = 0;
    std::chrono::steady_clock::time_point expires_at;
};

struct DerivedTextStore {
    PoisonableMutex store_mutex;
    PoisonableMutex grants_mutex;
    std::map<std::string, ContentGrant, std::less<>> grants;  // by grant token
};

struct TombstoneRecorded {
    // The tombstone this call replaced, or none when it wrote the first; both empty and
    // `written` false when the same tombstone was already in place.
    std::optional<HistoryDeletionTombstone> replaced;
    bool written = false;
};
enum class TombstoneConflict { Mismatch };

// `source_found` and `current_revision` describe the entry as it is now.
std::expected<std::expected<TombstoneRecorded, TombstoneConflict>, std::string> record_history_deletion_tombstone(
    const std::filesystem::path& home, const HistoryDeletionTombstone& tombstone, bool source_found, std::uint64_t current_revision);
// Undoes a recording: the replaced tombstone back in place, or the written one removed.
std::expected<void, std::string> restore_history_deletion_tombstone(const std::filesystem::path& home, const HistoryDeletionTombstone& written,
                                                                    const TombstoneRecorded& recorded);
// Whether a tombstone was removed.
std::expected<bool, std::string> clear_history_deletion_tombstone(const std::filesystem::path& home, std::string_view history_id);
// The number of versions removed; reservations of the scope go with them.
std::expected<std::uint64_t, std::string> delete_derived_text_scope(const std::filesystem::path& home, std::string_view scope_id);
// "Derived text grants are unavailable." when the grant table's mutex is poisoned.
std::expected<void, std::string> revoke_derived_content_grants(DerivedTextStore& store, std::string_view source_id);

}  // namespace vestral::derived_text
