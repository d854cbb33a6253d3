/*
 * Prepares the files a qualification runs on, either a record alone in an existing home or a whole
 * separate home for the child. build_child_home writes the signed catalog, then the checked pack
 * files, then the record, and stops at the first failure. The same catalog bytes are written to
 * the child home and hashed into the record, which ties the two together.
 */
#include "backend_plugin/qualification_home.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "backend/backend_digests.h"
#include "backend/install_tree.h"
#include "backend/qualification.h"
#include "backend_plugin/hashed_copy.h"
#include "backend_plugin/pack_store.h"
#include "backend_plugin/qualification_start.h"
#include "catalog/catalog_signature.h"
#include "common/fd_io.h"
#include "common/file_io.h"
#include "common/safe_path.h"
#include "common/sha256.h"
#include "common/text.h"
#include "json/reader.h"
#include "json/record.h"

namespace vestral::kernel::backend_plugin {

namespace fs = std::filesystem;

namespace {

std::expected<void, PluginFailure> write_qualification_record(const fs::path& home, const std::string& catalog_bytes,
                                                              const SelectedPack& pack, const std::string& scope) {
    auto path = backend::qualification_record_path(home, scope);
    if (!path) return std::unexpected(io_failure("install_failed", path.error().to_string()));
    // The digest is taken over the catalog's raw bytes. Hashing a parsed and rewritten catalog
    // could give another value and break the tie to the file on disk.
    const backend::QualificationBackendPack record = backend::qualification_pack_record(
        pack.entry, *backend::qualification_scope_sha256(scope), sha256_hex(catalog_bytes), pack.live.device_target,
        pack.live.driver_version, now_unix_seconds());
    return write_store_file(*path, json::to_text(record));
}

// One file the verified record names, opened beneath the pack without following a link on the
// way: a regular file of the recorded size and digest, copied at most that many bytes.
std::expected<void, PluginFailure> copy_named_file(const fs::path& pack_dir, const fs::path& to,
                                                   const catalog::InstalledBackendMaterializedFile& file) {
    const fs::path source = pack_dir / file.relative_path;
    auto refused = [](const backend::PullError& error) { return std::unexpected(pack_not_installed(error)); };
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular file check
    // that follows then refuses it.
    auto in = open_beneath(pack_dir, file.relative_path, O_RDONLY | O_NONBLOCK);
    if (!in) return refused(backend::PullError::pack_file_io(source, in.error()));
    // Asked of the open descriptor, not the path, so the file that is checked is the one that is
    // read, even if the path is replaced meanwhile.
    auto size = regular_file_size(in->get());
    if (!size) return refused(backend::PullError::pack_file_io(source, size.error()));
    if (*size != file.size_bytes) return refused(backend::PullError::pack_size_mismatch(source, file.size_bytes, *size));
    const fs::path target = to / file.relative_path;
    if (auto made = create_dir_all(target.parent_path()); !made) {
        return std::unexpected(io_failure("install_failed", fmt::format("'{}': {}", target.string(), made.error().to_string())));
    }
    // The digest is computed while the copy is written, so it covers the very bytes the child will
    // get.
    auto copied = write_new_hashed_file(target, descriptor_reader(in->get()), file.size_bytes);
    if (!copied) return std::unexpected(io_failure("install_failed", fmt::format("'{}': {}", source.string(), copied.error().text)));
    // The file can shrink after the first size check. If 4096 bytes are recorded and found, but it
    // is cut to 1000 before the read, the copy holds 1000 and is refused here.
    if (copied->size_bytes != file.size_bytes) {
        return refused(backend::PullError::pack_size_mismatch(source, file.size_bytes, copied->size_bytes));
    }
    if (!equals_ignore_ascii_case(copied->sha256, file.sha256)) {
        return refused(backend::PullError::pack_file_digest_mismatch(source, file.sha256, copied->sha256));
    }
    return {};
}

// The pack's record as its checks read it, then only the files it names: a link, a device or a
// FIFO in the pack, or a file it does not name, never reaches the child.
std::expected<void, PluginFailure> copy_verified_pack(const SelectedPack& pack, const fs::path& to) {
    // Quick is enough here because copy_named_file checks the size and digest of each file as it
    // copies it.
    auto record = backend::load_installed_backend(pack.pack_dir, pack.entry, backend::PackVerification::Quick);
    if (!record) return std::unexpected(pack_not_installed(record.error()));
    if (auto written = write_store_file(to / "backend.json", json::to_text(*record)); !written) return written;
    for (const auto& file : record->files) {
        for (const auto& named : file.materialized_files) {
            // The first refused file ends the copy, and the files copied before it stay in `to`.
            if (auto copied = copy_named_file(pack.pack_dir, to, named); !copied) return copied;
        }
    }
    return {};
}

}  // namespace

// The reason for a failed write is dropped, so the caller learns only that there is no scope to
// run.
std::optional<std::string> prepare_qualification(const fs::path& home, const catalog::SignedCatalog& catalog,
                                                 const SelectedPack& pack) {
    std::string scope = qualification_scope_of(pack.entry);
    if (!write_qualification_record(home, catalog.catalog_bytes, pack, scope)) return std::nullopt;
    return scope;
}

// The URL is looked up before anything is written, so a manifest without one leaves child_home
// untouched.
std::expected<std::string, PluginFailure> build_child_home(const fs::path& child_home,
                                                           const catalog::SignedCatalog& catalog,
                                                           const SelectedPack& pack, const std::string& scope) {
    auto manifest = json::parse(catalog.manifest_bytes);
    const json::Value* url = manifest ? manifest->find("catalog_url") : nullptr;
    // A manifest that does not parse, lacks the key, or holds something other than a string there
    // ends in the same failure.
    if (url == nullptr || url->as_string() == nullptr) {
        return std::unexpected(io_failure("catalog_unavailable", "the home holds no cached signed catalog to qualify with"));
    }
    // Both files are written byte for byte, since a signature holds only for the exact bytes that
    // were signed.
    for (const auto& [name, bytes] : {std::pair{catalog::kCatalogFileName, &catalog.catalog_bytes},
                                      std::pair{catalog::kCatalogSignatureFileName, &catalog.manifest_bytes}}) {
        if (auto written = write_store_file(child_home / name, *bytes); !written) return std::unexpected(written.error());
    }
    // Worked out from the child home and the same entry, so the copy sits where the store's own
    // layout rule places that pack.
    auto pack_dir = pack_directory(child_home, pack.entry);
    if (!pack_dir) return std::unexpected(verification_failure("no_signed_pack", pack_dir.error().to_string()));
    if (auto copied = copy_verified_pack(pack, *pack_dir); !copied) return std::unexpected(copied.error());
    if (auto written = write_qualification_record(child_home, catalog.catalog_bytes, pack, scope); !written) {
        return std::unexpected(written.error());
    }
    // The URL still belongs to the parsed manifest, a local, so it is copied out before the
    // return.
    return std::string(*url->as_string());
}

}  // namespace vestral::kernel::backend_plugin
