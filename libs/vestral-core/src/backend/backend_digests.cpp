/*
 * Computes SHA-256 digests in lowercase hex for a catalog entry, for the list of files placed in a
 * pack, and for one file on disk. The first two hash recorded metadata without opening any file;
 * the last reads the content. Field order, length prefixes and role bytes all shape the result, so
 * changing one changes the published digests.
 */
#include "backend/backend_digests.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "backend/catalog_backend.h"
#include "backend/framed_sha256.h"
#include "common/file_io.h"
#include "common/sha256.h"
#include "common/text.h"

namespace vestral::backend {

namespace {

void feed_optional_text(Sha256& h, const std::optional<std::string>& text) {
    feed_length_prefixed(h, text ? std::string_view(*text) : std::string_view());
}

// These bytes are hashed, so they are fixed by hand instead of following the enum's own numbering.
// Unrecognized, or a value outside the enum, gives 0xFF.
unsigned char role_byte(catalog::BackendFileRole role) {
    switch (role) {
        case catalog::BackendFileRole::Runtime: return 0x00;
        case catalog::BackendFileRole::Plugin: return 0x01;
        case catalog::BackendFileRole::Archive: return 0x02;
        case catalog::BackendFileRole::Unrecognized: break;
    }
    return 0xFF;
}

}  // namespace

std::string backend_artifact_fingerprint(const CatalogBackend& entry) {
    Sha256 h;
    // Length prefixes keep neighbouring texts apart: "ab" then "c" hashes differently from "a"
    // then "bc".
    feed_length_prefixed(h, entry.id);
    feed_length_prefixed(h, backend_vendor_name(entry.vendor));
    feed_length_prefixed(h, entry.version);
    feed_length_prefixed(h, entry.host_abi.fingerprint);
    feed_optional_text(h, entry.min_driver_api);
    // Targets and files are hashed in the entry's order, so reordering either list gives another
    // fingerprint.
    for (const auto& target : entry.targets) feed_length_prefixed(h, target);
    for (const auto& file : entry.files) {
        feed_length_prefixed(h, file.filename);
        feed_length_prefixed(h, file.sha256);
        feed_optional_text(h, file.extract_subdir);
        feed_optional_text(h, file.extracted_tree_sha256);
        feed_le64(h, file.size_bytes);
        const unsigned char role = role_byte(file.role);
        h.update(std::span(&role, 1));
    }
    return hex_lower(h.finish());
}

std::string backend_tree_digest(std::span<const catalog::InstalledBackendMaterializedFile> files) {
    // Sorting pointers leaves the caller's span untouched and avoids copying the entries. Input
    // order has no effect unless two paths are equal; the stable sort keeps those as given.
    std::vector<const catalog::InstalledBackendMaterializedFile*> sorted;
    sorted.reserve(files.size());
    for (const auto& f : files) sorted.push_back(&f);
    // std::string compares as unsigned bytes, so a path that is a prefix of another sorts first.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->relative_path < b->relative_path; });
    Sha256 h;
    // The explicit length 24 keeps the closing NUL: 23 visible characters plus one. Built from the
    // literal alone, the view would stop before it.
    static constexpr std::string_view kTag("vestral-backend-tree-v1\0", 24);
    h.update(kTag);
    for (const auto* f : sorted) {
        feed_length_prefixed(h, f->relative_path);
        feed_le64(h, f->size_bytes);
        h.update(f->sha256);
    }
    return hex_lower(h.finish());
}

std::expected<FileDigest, PullError> hash_backend_file(const std::filesystem::path& path) {
    // The size saturates rather than wrapping, as the recorded sizes are compared against it.
    auto hashed = sha256_of_regular_file(path);
    if (!hashed) return std::unexpected(PullError::pack_file_io(path, hashed.error()));
    return FileDigest{hashed->byte_count, std::move(hashed->hex)};
}

}  // namespace vestral::backend
