#include "backend_plugin/qualification_home.h"

#include <fmt/format.h>

#include <system_error>

#include "backend/backend_digests.h"
#include "backend/install_tree.h"
#include "backend/qualification.h"
#include "backend_plugin/pack_store.h"
#include "backend_plugin/qualification_start.h"
#include "catalog/catalog_signature.h"
#include "common/sha256.h"
#include "json/reader.h"
#include "json/record.h"

namespace vestral::kernel::backend_plugin {

namespace fs = std::filesystem;

namespace {

std::expected<void, PluginFailure> write_qualification_record(const fs::path& home, const std::string& catalog_bytes,
                                                              const SelectedPack& pack, const std::string& scope) {
    auto path = backend::qualification_record_path(home, scope);
    if (!path) return std::unexpected(io_failure("install_failed", path.error().to_string()));
    const backend::QualificationBackendPack record = backend::qualification_pack_record(
        pack.entry, *backend::qualification_scope_sha256(scope), sha256_hex(catalog_bytes), pack.live.device_target,
        pack.live.driver_version, now_unix_seconds());
    return write_store_file(*path, json::to_text(record));
}

}  // namespace

std::optional<std::string> prepare_qualification(const fs::path& home, const catalog::SignedCatalog& catalog,
                                                 const SelectedPack& pack) {
    std::string scope = qualification_scope_of(pack.entry);
    if (!write_qualification_record(home, catalog.catalog_bytes, pack, scope)) return std::nullopt;
    return scope;
}

std::expected<std::string, PluginFailure> build_child_home(const fs::path& child_home,
                                                           const catalog::SignedCatalog& catalog,
                                                           const SelectedPack& pack, const std::string& scope) {
    auto manifest = json::parse(catalog.manifest_bytes);
    const json::Value* url = manifest ? manifest->find("catalog_url") : nullptr;
    if (url == nullptr || url->as_string() == nullptr) {
        return std::unexpected(io_failure("catalog_unavailable", "the home holds no cached signed catalog to qualify with"));
    }
    for (const auto& [name, bytes] : {std::pair{catalog::kCatalogFileName, &catalog.catalog_bytes},
                                      std::pair{catalog::kCatalogSignatureFileName, &catalog.manifest_bytes}}) {
        if (auto written = write_store_file(child_home / name, *bytes); !written) return std::unexpected(written.error());
    }
    auto pack_dir = backend::backend_pack_directory(backends_dir(child_home), pack.entry);
    if (!pack_dir) return std::unexpected(verification_failure("no_signed_pack", pack_dir.error().to_string()));
    std::error_code ec;
    fs::create_directories(pack_dir->parent_path(), ec);
    if (!ec) fs::copy(pack.pack_dir, *pack_dir, fs::copy_options::recursive, ec);
    if (ec) return std::unexpected(io_failure("install_failed", fmt::format("'{}': {}", pack_dir->string(), ec.message())));
    if (auto written = write_qualification_record(child_home, catalog.catalog_bytes, pack, scope); !written) {
        return std::unexpected(written.error());
    }
    return std::string(*url->as_string());
}

}  // namespace vestral::kernel::backend_plugin
