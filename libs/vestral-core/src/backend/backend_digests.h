#pragma once
// Digests that prove an installed backend pack is what the catalog published: the digest of the
// files one archive placed in the pack, and the content digest of one file on disk. Both formats
// are published, so every byte fed to SHA-256 is part of the format.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "backend/pull_error.h"
#include "catalog/catalog_files.h"

namespace vestral::backend {

// SHA-256 over "vestral-backend-tree-v1\0" then, sorted by path bytes, each entry's
// length-prefixed path, little-endian size and recorded digest text.
std::string backend_tree_digest(std::span<const catalog::InstalledBackendMaterializedFile> files);

struct FileDigest {
    uint64_t size_bytes = 0;
    std::string sha256;
};

std::expected<FileDigest, PullError> hash_backend_file(const std::filesystem::path& path);

}  // namespace vestral::backend
