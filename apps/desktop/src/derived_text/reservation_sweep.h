#pragma once
// Every command that loads the derived-text store first drops the timed-translation
// reservations that have expired at its clock reading.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "records/derived_text_store_records.h"

namespace vestral::derived_text {

// Whether a reservation was removed. A reservation that breaks the clock invariants (issued or
// expiring in the future beyond the 30 s slack, or living longer than 10 minutes) only holds
// capacity; it is dropped with one line on standard error, so a clock set back or a bogus
// record never locks the store.
std::expected<bool, std::string> sweep_expired_reservations(desktop::StoreDocument& document, std::uint64_t now_ms);

// The store as loaded, its expired reservations dropped at the clock's reading; saved when that
// changed it, though a failed save only delays the sweep on disk.
std::expected<desktop::StoreDocument, std::string> load_swept_store(const std::filesystem::path& home);

}  // namespace vestral::derived_text
