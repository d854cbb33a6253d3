#pragma once
// Retention pruning removes history entries without a deletion, so their derived texts stay
// behind, unreachable, counting against the store's limits. The commands that add to the
// store drop them first, as a deletion of the entry would have.
#include <expected>
#include <filesystem>
#include <string>

#include "derived_text/store_file.h"

namespace vestral::derived_text {

// The store as `load_swept_store` gives it, less the versions and reservations of the history
// scopes whose id neither the kernel's history nor the system text history holds; saved when
// that changed it. When either history cannot be read nothing is dropped, with one line on
// standard error. The file lock is held.
std::expected<StoreDocument, std::string> load_store_for_adding(const std::filesystem::path& home);

}  // namespace vestral::derived_text
