#include "backend/backend_digests.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "backend/catalog_backend.h"
#include "common/file_io.h"
#include "common/sha256.h"
#include "common/text.h"

namespace vestral::backend {

namespace {

void feed_u64(Sha256& h, uint64_t v) {
    std::array<unsigned char, 8> le{};
    for (size_t i = 0; i < le.size(); ++i) le[i] = static_cast<unsigned char>(v >> (8 * i));
    h.update(le);
}

void feed_text(Sha256& h, std::string_view text) {
    feed_u64(h, text.size());
    h.update(text);
}

void feed_optional_text(Sha256& h, const std::optional<std::string>& text) { feed_text(h, text ? std::string_view(*text) : std::string_view()); }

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
    feed_text(h, entry.id);
    feed_text(h, backend_vendor_name(entry.vendor));
    feed_text(h, entry.version);
    feed_text(h, entry.host_abi.fingerprint);
    feed_optional_text(h, entry.min_driver_api);
    for (const auto& target : entry.targets) feed_text(h, target);
    for (const auto& file : entry.files) {
        feed_text(h, file.filename);
        feed_text(h, file.sha256);
        feed_optional_text(h, file.extract_subdir);
        feed_optional_text(h, file.extracted_tree_sha256);
        feed_u64(h, file.size_bytes);
        const unsigned char role = role_byte(file.role);
        h.update(std::span(&role, 1));
    }
    return hex_lower(h.finish());
}

std::string backend_tree_digest(std::span<const catalog::InstalledBackendMaterializedFile> files) {
    std::vector<const catalog::InstalledBackendMaterializedFile*> sorted;
    sorted.reserve(files.size());
    for (const auto& f : files) sorted.push_back(&f);
    // std::string compares as unsigned bytes, so a path that is a prefix of another sorts first.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->relative_path < b->relative_path; });
    Sha256 h;
    static constexpr std::string_view kTag("vestral-backend-tree-v1\0", 24);
    h.update(kTag);
    for (const auto* f : sorted) {
        feed_text(h, f->relative_path);
        feed_u64(h, f->size_bytes);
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
