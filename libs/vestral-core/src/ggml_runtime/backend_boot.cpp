/*
 * Runs the accelerator boot as a chain of checks in which the first failure ends the chain and
 * becomes the result. boot_backend_activation reads the home's record, finds the catalog entry of
 * the same id, compares the two, prepares the installed files and loads them. Both kinds of record
 * are reduced to BootRecord so they share the identity check. backend_activation_cell runs the
 * chain inside a function-local static and copies the provider into an atomic, which
 * activated_provider reads without touching the static. The catalog trust sits behind its own
 * mutex and is copied before the boot starts.
 */
#include "ggml_runtime/backend_boot.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "backend/backend_digests.h"
#include "backend/build_host_abi.h"
#include "backend/install_tree.h"
#include "catalog/catalog_backend_checks.h"
#include "catalog/catalog_backend_resolution.h"
#include "catalog/catalog_resolution.h"
#include "config/paths.h"
#include "ggml_runtime/bundled_cpu_activation.h"
#include "ggml_runtime/verified_backend_load.h"
#include "ggml_runtime/verified_pack_load.h"

namespace vestral::ggml_runtime {

namespace {

namespace fs = std::filesystem;
using backend::BackendPluginError;
using backend::BackendVendor;
using backend::CatalogBackend;
using Failure = std::unexpected<BackendPluginError>;

// Marks the atomic as empty, so no BackendProvider may take the value 0xff.
constexpr uint8_t kNoProvider = 0xff;
// Kept apart from the cell so that code running during the boot can ask for the provider. Calling
// backend_activation_cell from there on the same thread would re-enter a static still being
// initialized, which is undefined behaviour.
std::atomic<uint8_t> g_activated_provider{kNoProvider};

// A function-local static exists from its first use, so the trust can be set from another file's
// static initializer.
std::mutex& trust_mutex() {
    static std::mutex m;
    return m;
}
// Hands out a reference to the shared value; hold trust_mutex while reading or writing through it.
catalog::CatalogTrust& boot_trust() {
    static catalog::CatalogTrust trust = catalog::built_in_catalog_trust();
    return trust;
}

// The fields both records carry.
struct BootRecord {
    std::string backend_id;
    BackendVendor vendor;
    std::string version;
    std::string artifact_fingerprint;
    std::string host_abi_fingerprint;
    std::string device_target;
    std::string driver_version;
};

// Fills BootRecord by position. Six of the seven members are strings, so a swapped pair would
// still compile and make the binding checks compare the wrong fields; keep this list in the order
// of the struct.
template <class Record>
BootRecord boot_record_of(const Record& r) {
    return {r.backend_id,           r.vendor,        r.version,          r.artifact_fingerprint,
            r.host_abi_fingerprint, r.device_target, r.driver_version};
}

// A catalog file named by the environment takes precedence over the offline catalog. A warning
// from reading that setting ends the boot as catalog_unavailable and does not fall back to the
// other source.
std::expected<catalog::ModelCatalog, BackendPluginError> boot_catalog(const catalog::CatalogTrust& trust,
                                                                      const fs::path& home) {
    auto source = catalog::catalog_file_env();
    if (auto* warning = std::get_if<std::string>(&source)) return Failure(BackendPluginError::catalog_unavailable(*warning));
    auto unavailable = [](const catalog::CatalogError& e) {
        return Failure(BackendPluginError::catalog_unavailable(catalog::fmt_catalog_error(e)));
    };
    if (auto* file = std::get_if<catalog::CatalogFileSource>(&source)) {
        auto loaded = catalog::load_local_catalog_file(trust, file->file, file->identity, home);
        if (!loaded) return unavailable(loaded.error());
        return std::move(loaded->catalog);
    }
    auto loaded = catalog::resolve_catalog_offline(trust, catalog::catalog_url_env(), home);
    if (!loaded) return unavailable(loaded.error());
    return std::move(loaded->catalog);
}

// Ordinary use needs an entry that require_catalog_activation accepts. Qualification runs before
// that point, so it admits every state except Revoked and Unrecognized.
std::expected<void, BackendPluginError> check_catalog_state(bool qualification, const CatalogBackend& entry) {
    if (!qualification) {
        if (auto ok = backend::require_catalog_activation(entry); !ok) {
            return Failure(BackendPluginError::activation_state_invalid(ok.error().to_string()));
        }
        return {};
    }
    auto state = entry.activation.state;
    if (state == backend::BackendActivationState::Revoked || state == backend::BackendActivationState::Unrecognized) {
        return Failure(BackendPluginError::activation_state_invalid("revoked or unknown backend cannot enter qualification"));
    }
    return {};
}

// Compares vendor, version and both fingerprints. The artifact fingerprint is computed from the
// entry, so a catalog change that alters it breaks the match with an older record. The id is not
// compared, since the boot found the entry by that id.
bool identity_binds(const BootRecord& record, const CatalogBackend& entry) {
    return record.vendor == entry.vendor && record.version == entry.version &&
           record.host_abi_fingerprint == entry.host_abi.fingerprint &&
           record.artifact_fingerprint == backend::backend_artifact_fingerprint(entry);
}

}  // namespace

// An unrecognized vendor maps to Unknown and not to an error. The switch has no default, which
// lets the compiler warn when a new vendor is added without a case.
BackendProvider provider_of_vendor(BackendVendor vendor) {
    switch (vendor) {
        case BackendVendor::Cpu: return BackendProvider::Cpu;
        case BackendVendor::Vulkan: return BackendProvider::Vulkan;
        case BackendVendor::Hip: return BackendProvider::Hip;
        case BackendVendor::Cuda: return BackendProvider::Cuda;
        case BackendVendor::Unrecognized: break;
    }
    return BackendProvider::Unknown;
}

std::expected<fs::path, backend::PullError> resolve_backend_install_dir(const fs::path& home, const CatalogBackend& entry) {
    return backend::backend_pack_directory(home / "backends", entry);
}

// The entry must carry a qualified device target and driver version, and both must equal the
// record's. The four evidence digests are compared through same, which treats a digest absent from
// the catalog as empty text. One mismatch refuses the pack, and the message does not say which
// field differed.
std::expected<void, BackendPluginError> check_activated_binding(const backend::ActivatedBackendPack& record,
                                                                const CatalogBackend& entry) {
    const auto& a = entry.activation;
    auto same = [](const std::optional<std::string>& catalog_value, const std::string& record_value) {
        return catalog_value.value_or("") == record_value;
    };
    // Each optional is tested just before it is dereferenced; keep that order when adding fields.
    const bool holds = identity_binds(boot_record_of(record), entry) && a.qualified_device_target &&
                       *a.qualified_device_target == record.device_target && a.qualified_driver_version &&
                       *a.qualified_driver_version == record.driver_version &&
                       same(a.qualification_source_catalog_sha256, record.qualification_source_catalog_sha256) &&
                       same(a.hardware_evidence_sha256, record.hardware_evidence_sha256) &&
                       same(a.correctness_matrix_sha256, record.correctness_matrix_sha256) &&
                       same(a.correctness_receipts_sha256, record.correctness_receipts_sha256);
    if (holds) return {};
    return Failure(BackendPluginError::activation_state_invalid(
        fmt::format("activated backend '{}' no longer matches the signed catalog identity", record.backend_id)));
}

// Looser than the activated check: the driver version and evidence digests are not compared, and
// the catalog entry decides whether it accepts the device target. A target shorter than two
// characters is refused before the catalog is asked.
std::expected<void, BackendPluginError> check_qualification_binding(const backend::QualificationBackendPack& record,
                                                                    const CatalogBackend& entry) {
    if (identity_binds(boot_record_of(record), entry) && record.device_target.size() >= 2 &&
        catalog::accepts_device_target(entry, record.device_target)) {
        return {};
    }
    return Failure(
        BackendPluginError::activation_state_invalid("qualification selector does not match the exact signed backend entry"));
}

// Returns its outcome and stores nothing; the cell does that. load_verified_backend is the last
// step that can fail, so each earlier error return comes before the pack's library is handed over
// for loading.
BackendActivation boot_backend_activation(const BackendBootSettings& settings) {
    using Clock = std::chrono::steady_clock;
    if (!settings.home) return BackendPluginError::home_unresolved(config::kHomeDirUnresolved);
    const fs::path& home = *settings.home;

    // A qualification record wins: when one is present, the activation state is not read at all.
    auto qualification = backend::select_backend_qualification(home);
    if (!qualification) return BackendPluginError::activation_state_invalid(qualification.error().to_string());
    // From here on, an empty activated means the qualification record is the one in use; the later
    // choices between the two rest on this.
    std::optional<backend::ActivatedBackendPack> activated;
    if (!*qualification) {
        auto state = backend::read_backend_activation_state(home);
        if (!state) return BackendPluginError::activation_state_invalid(state.error().to_string());
        // No activation is a normal outcome, not a failure, and it returns before the catalog is
        // needed.
        if (!*state) return NoBackendPack{};
        activated = std::move(**state);
    }
    const BootRecord record = activated ? boot_record_of(*activated) : boot_record_of(**qualification);
    const std::string& id = record.backend_id;

    auto catalog = boot_catalog(settings.trust, home);
    if (!catalog) return catalog.error();
    auto entry = catalog::resolve_catalog_backend(*catalog, id);
    if (!entry) return BackendPluginError::pack_unresolved(id, catalog::fmt_backend_selection_error(entry.error()));
    // The flag is true for a qualification record, which selects the looser state rule.
    if (auto state = check_catalog_state(!activated, *entry); !state) return state.error();
    const backend::BackendHostAbi build_abi = backend::build_host_abi_identity();
    // Compares the entry with the running build, while the binding check below compares it with
    // the record. Both are needed, since a record and an entry can agree with each other and still
    // belong to a different host ABI.
    if (entry->host_abi.schema_version != build_abi.schema_version || entry->host_abi.fingerprint != build_abi.fingerprint) {
        return BackendPluginError::host_abi_incompatible(id);
    }
    auto binding = activated ? check_activated_binding(*activated, *entry)
                             : check_qualification_binding(**qualification, *entry);
    if (!binding) return binding.error();
    auto install_dir = resolve_backend_install_dir(home, *entry);
    if (!install_dir) return BackendPluginError::pack_unresolved(id, install_dir.error().to_string());

    // The held descriptors and the private copy live until the boot returns; the library stays loaded.
    auto pack = prepare_verified_pack(id, *entry, *install_dir);
    if (!pack) return pack.error();
    auto started = Clock::now();
    const std::string driver_proof = record.driver_version;
    boot_stage_line("ggml_backend_probe", Clock::now() - started);

    // Asks the catalog which pack it selects for this vendor, host ABI, recorded device target and
    // driver version. The answer must be the recorded pack: if the record names pack A and the
    // selection gives pack B, the boot fails and does not load B.
    auto live = catalog::select_compatible_backend_pack(*catalog, entry->vendor, backend::build_host_abi_identity(),
                                                        record.device_target, driver_proof);
    if (!live) return BackendPluginError::pack_unresolved(id, catalog::fmt_backend_selection_error(live.error()));
    if (live->id != id) {
        return BackendPluginError::pack_unresolved(
            id, fmt::format("live device/driver proof resolves to '{}' instead of the selected pack", live->id));
    }
    run_verified_pack_pause_hook(pack->plugin_path);

    started = Clock::now();
    // Filled by position. Hip packs go without a minimum driver API; other vendors pass on the
    // value from the catalog entry.
    VerifiedBackendRequest request{id,
                                   live->vendor,
                                   pack->loadable_path(),
                                   pack->dependency_dirs,
                                   record.device_target,
                                   live->vendor == BackendVendor::Hip ? std::nullopt : live->min_driver_api,
                                   pack->dependency_libraries()};
    if (auto loaded = load_verified_backend(request); !loaded) return loaded.error();
    boot_stage_line("ggml_backend_load", Clock::now() - started);
    return BootedBackendPack{id, record.device_target, driver_proof, backend::backend_artifact_fingerprint(*live),
                             provider_of_vendor(live->vendor)};
}

// Only a boot that has not yet copied the trust sees the new value; once the cell is filled,
// calling this changes nothing in it.
void set_backend_boot_catalog_trust(catalog::CatalogTrust trust) {
    std::lock_guard lock(trust_mutex());
    boot_trust() = std::move(trust);
}

// When the bundled CPU activation failed, the accelerator boot is not attempted.
BackendActivation activation_after_bundled_cpu(const BundledCpuActivation& bundled, const BackendBootSettings& settings) {
    if (!bundled) return bundled.error();
    return boot_backend_activation(settings);
}

const BackendActivation& backend_activation_cell() {
    // The lambda runs once, and other threads block here until it returns. Failures are stored
    // like any other value, so a later call gets the same error back.
    static const BackendActivation cell = [] {
        const BundledCpuActivation& bundled = bundled_cpu_activation_cell();
        BackendBootSettings settings;
        settings.home = config::resolve_home_dir();
        {
            // The lock covers only the copy, so the long boot below does not hold up
            // set_backend_boot_catalog_trust.
            std::lock_guard lock(trust_mutex());
            settings.trust = boot_trust();
        }
        BackendActivation value = activation_after_bundled_cpu(bundled, settings);
        // Only a booted pack sets the atomic; NoBackendPack and errors leave it at kNoProvider.
        if (auto* booted = std::get_if<BootedBackendPack>(&value)) {
            g_activated_provider.store(static_cast<uint8_t>(booted->provider));
        }
        return value;
    }();
    return cell;
}

std::optional<BackendProvider> activated_provider() {
    // Loaded once into a local so the test and the cast see the same value.
    uint8_t p = g_activated_provider.load();
    if (p == kNoProvider) return std::nullopt;
    return static_cast<BackendProvider>(p);
}

}  // namespace vestral::ggml_runtime
