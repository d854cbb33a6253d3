#pragma once
// The install tree of an accelerator backend pack: <home>/backends/<vendor>/<version>/<artifact
// fingerprint>, holding backend.json and the payload files it lists. A pack is accepted only when
// its record agrees with the signed catalog entry and the files on disk agree with the record.
// This program only reads the tree; the pack installer writes it.
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend_file_kind.h"
#include "backend/catalog_backend.h"
#include "backend/installed_backend.h"
#include "backend/pull_error.h"

namespace vestral::backend {

// Quick: only the plugin and the native libraries are hashed, and only native libraries found on
// disk must be listed. Full: every listed file is hashed and every file on disk must be listed.
enum class PackVerification : uint8_t { Quick, Full };

// No empty part, "..", or ":" between the "/" and "\" of a version joined into the pack path.
std::expected<void, PullError> check_backend_version_segment(std::string_view version);

// <backends_dir>/<vendor>/<version>/<artifact fingerprint> of a catalog entry.
std::expected<std::filesystem::path, PullError> backend_pack_directory(const std::filesystem::path& backends_dir,
                                                                       const CatalogBackend& entry);

// A name the loader may open as a shared library: extension dll, dylib or so in any letter case,
// or a versioned shared object such as libcudart.so.12.
bool names_native_library(std::string_view relative_path);

std::expected<InstalledBackend, PullError> load_installed_backend(const std::filesystem::path& pack_dir,
                                                                  const CatalogBackend& entry, PackVerification mode);
std::expected<void, PullError> verify_installed_backend(const std::filesystem::path& pack_dir,
                                                        const InstalledBackend& record, const CatalogBackend& entry,
                                                        PackVerification mode);

std::expected<void, PullError> preflight_backend_file(const std::filesystem::path& path, BackendPackFileKind kind);

// The "/"-joined path of a file below pack_dir, checked as a portable relative path.
std::expected<std::string, PullError> payload_relative_path(const std::filesystem::path& pack_dir,
                                                            const std::filesystem::path& path);

std::expected<void, PullError> walk_payload_quick(const std::filesystem::path& pack_dir,
                                                  const std::set<std::string, std::less<>>& allowed);
// Every file below pack_dir, each read through once, sorted by path bytes.
std::expected<std::vector<std::string>, PullError> collect_payload_inventory(const std::filesystem::path& pack_dir);

}  // namespace vestral::backend
