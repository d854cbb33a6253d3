/*
 * Builds a home on disk around one simulated Vulkan pack, from a catalog held in memory. The
 * constructor prepares that catalog and writes nothing; tests then change its values, and the
 * write methods put them on disk as they stand at that moment. The catalog writers and
 * install_pack first refresh the plugin's digest and size from the module file, so those methods
 * work in any order. The records are made from the same entry without that refresh, so they come
 * after one of them.
 */
#include "backend_pack_home.h"

#include "backend/backend_digests.h"
#include "backend/build_host_abi.h"
#include "catalog/catalog_resolution.h"
#include "catalog_fixture.h"
#include "common/sha256.h"
#include "common/text.h"
#include "json/writer.h"
#include "test_support.h"

namespace vestral::testing {

namespace fs = std::filesystem;
using backend::BackendActivationState;
using backend::BackendVendor;
using catalog::BackendFileRole;

// Builds the path without looking whether the module exists: "vulkan-sim" gives
// libggml-vulkan-sim.so in the simulated accelerator folder.
fs::path simulated_accelerator(const std::string& variant) {
    return fs::path(VESTRAL_SIMULATED_ACCELERATOR_DIR) / ("libggml-" + variant + ".so");
}

namespace {

// The plugin's name in the pack whatever module it is copied from: with "cuda-sim" the bytes of
// libggml-cuda-sim.so are installed under this name. Stamping finds the plugin's catalog entry by
// it.
const std::string kPluginName = "libggml-vulkan-sim.so";

backend::CatalogBackend simulated_vulkan_entry() {
    backend::CatalogBackend b = catalog::fixture::valid_backend(BackendVendor::Vulkan);
    b.id = "vulkan-sim";
    b.version = "1.0.0";
    b.display_name = "Simulated Vulkan";
    b.host_abi = backend::build_host_abi_identity();
    // Digest and size are left out here; stamp_plugin_digests fills them in before the entry is
    // written.
    b.files = {{.filename = kPluginName, .url = "https://example.org/" + kPluginName, .role = BackendFileRole::Plugin}};
    b.activation = {.state = BackendActivationState::Activated,
                    .qualification_source_catalog_sha256 = std::string(64, '1'),
                    .hardware_evidence_sha256 = std::string(64, '2'),
                    .qualified_device_target = std::string(kSimulatedVulkanTarget),
                    .qualified_driver_version = std::string(kSimulatedDriver),
                    .correctness_matrix_sha256 = std::string(64, '3'),
                    .correctness_receipts_sha256 = std::string(64, '4')};
    return b;
}

}  // namespace

BackendPackHome::BackendPackHome(fs::path home_dir, const std::string& plugin_variant)
    : home(std::move(home_dir)), plugin_source(simulated_accelerator(plugin_variant)) {
    // Comes first, as it replaces the whole catalog and would undo the changes below.
    catalog = catalog::fixture::valid_catalog();
    catalog.models.front().is_public = true;
    catalog.catalog_url = trust().default_catalog_url();
    // Drops whatever backends the fixture brought, so entry() is the simulated pack.
    catalog.backends = {simulated_vulkan_entry()};
}

// Appends, so the plugin stays the first file, where install_pack expects it. The digest is taken
// now and the source is read again at installation, so the file must stay unchanged in between.
void BackendPackHome::add_library(const fs::path& source) {
    const std::string bytes = read_bytes(source);
    const std::string name = source.filename().string();
    entry().files.push_back({.filename = name, .url = "https://example.org/" + name, .sha256 = sha256_hex(bytes),
                             .size_bytes = bytes.size(), .role = BackendFileRole::Runtime});
    library_sources.push_back(source);
}

catalog::CatalogTrust BackendPackHome::trust() const {
    catalog::CatalogTrust t = catalog::built_in_catalog_trust();
    t.production_public_key_hex = key.public_key_hex();
    return t;
}

namespace {

// Touches just files named as the plugin; library digests stay as add_library set them. A digest
// that differs in more than case is replaced, so a mismatch written into the catalog does not
// outlast the next write.
void stamp_plugin_digests(catalog::ModelCatalog& catalog, const fs::path& plugin_source) {
    const std::string plugin = read_bytes(plugin_source);
    for (auto& b : catalog.backends) {
        for (auto& f : b.files) {
            if (f.filename != kPluginName) continue;
            // A digest a test wrote in upper case stays so, as a catalog may write it.
            if (const std::string digest = sha256_hex(plugin); !equals_ignore_ascii_case(f.sha256, digest)) f.sha256 = digest;
            f.size_bytes = plugin.size();
        }
    }
}

}  // namespace

void BackendPackHome::write_catalog() {
    stamp_plugin_digests(catalog, plugin_source);
    // Serialized once, so the signature covers the very bytes that are cached.
    const std::string text = json::to_text(catalog);
    fs::create_directories(home);
    write_bytes(home / "catalog.json", text);
    write_bytes(home / "catalog.signature.json",
                key.manifest_text(text, trust().default_catalog_url(), 1, catalog::kProductionCatalogKeyId));
}

// Without a development key it returns before the catalog or the disk is changed.
bool BackendPackHome::write_local_catalog(const fs::path& file, const std::string& identity) {
    auto dev_key = CatalogSigningKey::local_development();
    if (!dev_key) return false;
    stamp_plugin_digests(catalog, plugin_source);
    // The identity stays in the catalog after the call; write_catalog signs for the default URL
    // and does not set this field back.
    catalog.catalog_url = identity;
    const std::string text = json::to_text(catalog);
    fs::create_directories(file.parent_path());
    write_bytes(file, text);
    // The signature's name is fixed, so two local catalogs in one folder would share one signature
    // file.
    write_bytes(fs::path(file).replace_filename("catalog.signature.json"),
                dev_key->manifest_text(text, identity, 1, catalog::kLocalDevCatalogKeyId));
    return true;
}

fs::path BackendPackHome::install_pack() {
    stamp_plugin_digests(catalog, plugin_source);
    const backend::CatalogBackend& e = entry();
    // The path is taken from the stamped entry, as in backends/vulkan/1.0.0/<fingerprint>; a test
    // that changes the version gets another folder.
    const fs::path dir = home / "backends" / "vulkan" / e.version / backend::backend_artifact_fingerprint(e);
    fs::create_directories(dir);
    const std::string plugin = read_bytes(plugin_source);
    write_bytes(dir / kPluginName, plugin);
    backend::InstalledBackend record;
    record.schema_version = 3;
    record.backend_id = e.id;
    record.vendor = "vulkan";
    record.version = e.version;
    record.host_abi = e.host_abi;
    record.artifact_fingerprint = backend::backend_artifact_fingerprint(e);
    record.plugin_filename = kPluginName;
    const std::string digest = sha256_hex(plugin);
    // The installer records the file's digest as the catalog writes it, its materialized copy's in lower case.
    record.files = {{kPluginName, e.files.front().sha256, plugin.size(), BackendFileRole::Plugin, {}, {}, {{kPluginName, digest, plugin.size()}}}};
    // Libraries come from library_sources, so a file a test adds to the entry by hand is not
    // copied or recorded.
    for (const fs::path& source : library_sources) {
        const std::string bytes = read_bytes(source);
        const std::string name = source.filename().string();
        write_bytes(dir / name, bytes);
        const std::string sha = sha256_hex(bytes);
        record.files.push_back({name, sha, bytes.size(), BackendFileRole::Runtime, {}, {}, {{name, sha, bytes.size()}}});
    }
    record.installed_at_unix_seconds = 1700000000;
    write_bytes(dir / "backend.json", json::to_text(record));
    return dir;
}

// Writes nothing, so a test can alter the record before write_activation. An entry without a
// qualified device or driver gives empty strings.
backend::ActivatedBackendPack BackendPackHome::activation_of(const backend::CatalogBackend& e) const {
    return backend::activated_pack_record(e, e.activation.qualified_device_target.value_or(""),
                                          e.activation.qualified_driver_version.value_or(""), 1700000000);
}

void BackendPackHome::write_activation(const backend::ActivatedBackendPack& record) {
    fs::create_directories(home / "backends");
    write_bytes(home / "backends" / "active.json", json::to_text(record));
}

// Needs write_catalog first: the record is bound to the digest of catalog.json as it is on disk,
// not to later changes in memory. The scope must be one that both qualification helpers accept, as
// their results are used unchecked.
void BackendPackHome::write_qualification(const std::string& scope) {
    const backend::CatalogBackend& e = entry();
    const backend::QualificationBackendPack r = backend::qualification_pack_record(
        e, *backend::qualification_scope_sha256(scope), sha256_hex(read_bytes(home / "catalog.json")),
        std::string(kSimulatedVulkanTarget), std::string(kSimulatedDriver), 1700000000);
    const fs::path path = *backend::qualification_record_path(home, scope);
    fs::create_directories(path.parent_path());
    write_bytes(path, json::to_text(r));
}

void BackendPackHome::write_all() {
    write_catalog();
    install_pack();
    // Last, so the activation is made from the entry with its plugin digest filled in.
    write_activation(activation_of(entry()));
}

}  // namespace vestral::testing
