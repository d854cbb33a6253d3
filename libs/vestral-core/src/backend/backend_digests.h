#pragma once
// Digests that identify a backend pack and prove an installed one is what the catalog published:
// the artifact fingerprint of a catalog entry, the digest of the files one archive placed in the
// pack, and the content digest of one file on disk. The first two are published, so every byte
// fed to SHA-256 is part of the format.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "backend/pull_error.h"
#include "backend/catalog_files.h"

namespace vestral::backend {

struct CatalogBackend;

// SHA-256, with no tag, over the entry's length-prefixed id, vendor name, version, host ABI
// fingerprint and minimum driver API, each target, and for each file its length-prefixed name,
// digest, extraction folder and tree digest, little-endian size and role byte. Absent texts hash
// as empty ones; nothing shown to users or used only for downloading takes part.
std::string backend_artifact_fingerprint(const CatalogBackend& entry);

// SHA-256 over "vestral-backend-tree-v1\0" then, sorted by path bytes, each entry's
// length-prefixed path, little-endian size and recorded digest text.
std::string backend_tree_digest(std::span<const catalog::InstalledBackendMaterializedFile> files);

struct FileDigest {
    uint64_t size_bytes = 0;
    std::string sha256;
};

std::expected<FileDigest, PullError> hash_backend_file(const std::filesystem::path& path);

}  // namespace vestral::backend
