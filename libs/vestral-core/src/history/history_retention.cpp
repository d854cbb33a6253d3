#include "history/history_retention.h"

#include <chrono>
#include <optional>

#include "history/history_store.h"

namespace vestral::history {

namespace {

using config::HistoryRetention;

std::optional<std::int64_t> retention_period_seconds(HistoryRetention retention) {
    switch (retention) {
        case HistoryRetention::Week: return 604'800;
        case HistoryRetention::Month: return 2'592'000;
        case HistoryRetention::Quarter: return 7'776'000;
        case HistoryRetention::Year: return 31'536'000;
        default: return std::nullopt;
    }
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
    return prune_history_by_age(store_dir, now > *period ? now - *period : 0);
}

}  // namespace vestral::history
