#pragma once
// backend.json of an installed pack: what the pack installer placed in the pack directory, file
// by file, and which catalog entry and host ABI it came from. Reading checks shape only; the
// install tree compares the record with the catalog entry and with the files on disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend_host_abi.h"
#include "backend/catalog_files.h"
#include "json/record.h"

namespace vestral::backend {

struct InstalledBackendFile {
    std::string filename;
    std::string sha256;
    uint64_t size_bytes = 0;
    catalog::BackendFileRole role = catalog::BackendFileRole::Unrecognized;
    std::optional<std::string> extract_subdir;
    std::optional<std::string> extracted_tree_sha256;
    // An archive's extracted files; any other file lists itself.
    std::vector<catalog::InstalledBackendMaterializedFile> materialized_files;

    bool operator==(const InstalledBackendFile&) const = default;

    using F = InstalledBackendFile;
    static constexpr auto json_record = json::record(
        "InstalledBackendFile", json::lenient, json::field("filename", &F::filename),
        json::field("sha256", &F::sha256), json::field("size_bytes", &F::size_bytes), json::field("role", &F::role),
        json::field("extract_subdir", &F::extract_subdir, json::defaulted()),
        json::field("extracted_tree_sha256", &F::extracted_tree_sha256, json::defaulted()),
        json::field("materialized_files", &F::materialized_files));
};

struct InstalledBackend {
    uint32_t schema_version = 0;
    std::string backend_id;
    // The vendor's name as written; the install tree compares it with the catalog entry's.
    std::string vendor;
    std::string version;
    BackendHostAbi host_abi;
    std::string artifact_fingerprint;
    std::string plugin_filename;
    std::vector<InstalledBackendFile> files;
    uint64_t installed_at_unix_seconds = 0;
    // Not read: set by the install tree once the pack has passed its checks.
    std::filesystem::path pack_dir;

    bool operator==(const InstalledBackend&) const = default;

    using B = InstalledBackend;
    static constexpr auto json_record = json::record(
        "InstalledBackend", json::lenient, json::field("schema_version", &B::schema_version),
        json::field("backend_id", &B::backend_id), json::field("vendor", &B::vendor),
        json::field("version", &B::version), json::field("host_abi", &B::host_abi),
        json::field("artifact_fingerprint", &B::artifact_fingerprint),
        json::field("plugin_filename", &B::plugin_filename), json::field("files", &B::files),
        json::field("installed_at_unix_seconds", &B::installed_at_unix_seconds));
};

// The whole content of backend.json: one record, JSON white space around it and nothing else.
json::Result<InstalledBackend> parse_installed_backend(std::string_view content);

}  // namespace vestral::backend
