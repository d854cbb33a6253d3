#pragma once
// The user's history retention preference, applied after a transcript was stored.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "config/engine_config.h"
#include "history/history_error.h"

namespace vestral::history {

// Prunes the whole store by `retention` as the clock reads now; returns how many entries went.
// "last5" keeps `written`, the entry just stored, as one of the five. "off" and "forever" prune
// nothing. A period deletes nothing while more than a year, and twice the period, lies between
// the newest entry it would delete and the next one (or now): the clock, not the user, moved on.
HistoryResult<std::uint64_t> apply_history_retention(const std::filesystem::path& store_dir,
                                                     config::HistoryRetention retention, std::string_view written);

}  // namespace vestral::history
