#pragma once
// Derived texts of a history entry are shown only while the entry exists at the revision they
// were made from, and not while the entry's deletion is pending.
#include <expected>
#include <filesystem>
#include <string>

#include "derived_text/store_file.h"
#include "records/history_records.h"

namespace vestral::derived_text {

using desktop::HistoryDerivedTextSelection;

// The shape rules: ids first, then revisions, storage, offset and limit together.
std::expected<void, std::string> validate_history_selection(const HistoryDerivedTextSelection& selection);
// The entry exists in its store at the selection's revisions. Reads only.
std::expected<void, std::string> check_history_source(const std::filesystem::path& home, const HistoryDerivedTextSelection& selection);
// The store document for a bound selection: source checked before and after the read, the
// reservations swept (and saved when that changed them), no pending deletion. The file lock is held.
std::expected<StoreDocument, std::string> load_history_bound_store(const std::filesystem::path& home,
                                                                   const HistoryDerivedTextSelection& selection);

}  // namespace vestral::derived_text
