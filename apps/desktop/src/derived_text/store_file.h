#pragma once
// The derived-text store document "derived-text-tracks.v1.json": read (older layouts upgraded
// to the current one in memory), checked, kept within its budget and replaced atomically. A
// file that fails to load is never overwritten. Callers hold the store lock around load and save.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "records/derived_text_store_records.h"

namespace vestral::derived_text {

using desktop::DerivedTextVersion;
using desktop::HistoryDeletionTombstone;
using desktop::StoreDocument;

inline constexpr std::string_view kStoreFileName = "derived-text-tracks.v1.json";
inline constexpr std::uint64_t kMaxStoreBytes = 64ull << 20;
inline constexpr std::size_t kMaxStoreEntries = 10'000;

std::expected<StoreDocument, std::string> load_derived_text_store(const std::filesystem::path& home);
std::expected<void, std::string> save_derived_text_store(const std::filesystem::path& home, const StoreDocument& document);

std::expected<void, std::string> validate_store_document(const StoreDocument& document);
std::expected<void, std::string> validate_stored_version(const DerivedTextVersion& version);
// Room for the document, and for `extra` appended to its records.
std::expected<void, std::string> check_store_budget(const StoreDocument& document, const DerivedTextVersion* extra = nullptr);

}  // namespace vestral::derived_text
