#include "history/history_retention.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "history/history_open.h"
#include "history/history_store.h"
#include "history/history_transaction.h"

namespace vestral::history {

namespace {

using config::HistoryRetention;

constexpr std::int64_t kYearSeconds = 31'536'000;

std::optional<std::int64_t> retention_period_seconds(HistoryRetention retention) {
    switch (retention) {
        case HistoryRetention::Week: return 604'800;
        case HistoryRetention::Month: return 2'592'000;
        case HistoryRetention::Quarter: return 7'776'000;
        case HistoryRetention::Year: return kYearSeconds;
        default: return std::nullopt;
    }
}

// A history with no entry for over a year, and over twice the period a user keeps (a history
// kept a year may well be used once a year), and then one dated now is taken for a clock that
// jumped ahead rather than a pause in use: a correction could not bring back what an age
// pruning across the gap deleted.
std::int64_t implausible_gap_seconds(std::int64_t period) { return std::max(kYearSeconds, 2 * period); }

struct DatesAround {
    std::optional<std::int64_t> before;  // the newest creation second before the cut-off
    std::optional<std::int64_t> from;    // the oldest at or after it
};

HistoryResult<DatesAround> dates_around(const std::filesystem::path& store_dir, std::int64_t cutoff) {
    auto db = open_history_store(store_dir);
    if (!db) return std::unexpected(std::move(db.error()));
    auto st = db->prepare(
        "SELECT (SELECT max(created_at_unix_seconds) FROM history_entries WHERE created_at_unix_seconds < ?1), "
        "(SELECT min(created_at_unix_seconds) FROM history_entries WHERE created_at_unix_seconds >= ?1)");
    if (!st) return std::unexpected(query_error(st.error()));
    st->bind(1, cutoff);
    if (auto row = st->step(); !row) return std::unexpected(query_error(row.error()));
    auto value = [&](int column) {
        return st->column_type(column) == SQLITE_NULL ? std::nullopt : std::optional(st->column_i64(column));
    };
    return DatesAround{value(0), value(1)};
}

}  // namespace

HistoryResult<std::uint64_t> apply_history_retention(const std::filesystem::path& store_dir, HistoryRetention retention,
                                                     std::string_view written) {
    if (retention == HistoryRetention::Last5) return prune_history_keep_newest(store_dir, 5, written);
    const auto period = retention_period_seconds(retention);
    if (!period) return std::uint64_t{0};
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock that reads less than the period deletes nothing.
    const std::int64_t cutoff = now > *period ? now - *period : 0;
    auto around = dates_around(store_dir, cutoff);
    if (!around) return std::unexpected(std::move(around.error()));
    if (!around->before) return std::uint64_t{0};
    // Once the clock has read on for a whole period after a jump, entries after the gap are due
    // too, the gap is no longer at the cut-off, and the pruning goes ahead. `before` is below the
    // cut-off, so the sum cannot overflow.
    if (around->from.value_or(now) > *around->before + implausible_gap_seconds(*period)) return std::uint64_t{0};
    return prune_history_by_age(store_dir, cutoff);
}

}  // namespace vestral::history
