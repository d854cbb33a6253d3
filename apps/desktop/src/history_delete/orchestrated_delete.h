#pragma once
// `history_delete_orchestrated`: one history entry deleted from the store that holds it (the
// kernel's history database or the system text history), then the texts derived from it. A
// tombstone in the derived-text store hides those texts from before the entry goes until they
// are removed; a failure before the entry is deleted leaves no tombstone of this call behind.
// A tombstone that cannot be written does not keep the entry: the answer then asks for a retry.
// A request naming the store that lacks the id changes nothing while the other store holds it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "derived_text/history_cleanup.h"
#include "json/record.h"
#include "records/history_delete_request.h"
#include "system_text_history/history_store.h"

namespace vestral::history_delete {

struct HistoryDeleteResult {
    bool source_deleted = false;
    std::uint64_t derived_deleted = 0;
    bool retry_pending = false;
    bool operator==(const HistoryDeleteResult&) const = default;

    using T = HistoryDeleteResult;
    static constexpr auto json_record =
        json::record("HistoryDeleteResult", json::strict, json::field("sourceDeleted", &T::source_deleted),
                     json::field("derivedDeleted", &T::derived_deleted), json::field("retryPending", &T::retry_pending));
};

using derived_text::HistoryDeletionTombstone;
using derived_text::TombstoneConflict;
using derived_text::TombstoneRecorded;
using Home = std::filesystem::path;
using Request = desktop::HistoryDeleteRequest;

// The operations the deletion runs, one per step, so each can be replaced where a step must fail.
struct DeletionSteps {
    // The entry's current revision; none when it is absent.
    std::function<std::expected<std::optional<std::uint64_t>, std::string>(const Home&, const Request&)> look_up_source;
    std::function<std::expected<std::expected<TombstoneRecorded, TombstoneConflict>, std::string>(
        const Home&, const HistoryDeletionTombstone&, bool source_found, std::uint64_t current_revision)>
        record_tombstone;
    std::function<std::expected<void, std::string>(const Home&, const HistoryDeletionTombstone&, const TombstoneRecorded&)> restore_tombstone;
    std::function<std::expected<void, std::string>(const Home&, const Request&)> delete_source;
    std::function<std::expected<void, std::string>(std::string_view source_id)> revoke_grants;
    std::function<std::expected<std::uint64_t, std::string>(const Home&, std::string_view source_id)> delete_derived;
    std::function<std::expected<bool, std::string>(const Home&, std::string_view history_id)> clear_tombstone;
};

// The real operations: the history database in "<home>/history", the system text history and
// the derived-text store.
DeletionSteps store_steps(derived_text::DerivedTextStore& derived);

std::expected<HistoryDeleteResult, std::string> history_delete_orchestrated(std::string_view window_label,
                                                                            system_text_history::SystemTextHistoryStore& history,
                                                                            derived_text::DerivedTextStore& derived,
                                                                            const Request& request, const DeletionSteps& steps);

}  // namespace vestral::history_delete
