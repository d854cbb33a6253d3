/*
 * Decides which installed pack the engine runs by writing or removing the activation state file,
 * and removes a vendor's packs. Activation selects a pack for the live device, runs its
 * qualification child if needed, then takes the store lock and checks everything again before
 * writing. Deactivation and uninstall take the lock before they look at the stored state. Each
 * verb prints its result record only after its change succeeded and otherwise returns the failure.
 * The state file links the verbs: activation writes it, deactivation deletes it, and uninstall
 * reads it to refuse removing a vendor in use.
 */
#include "backend_plugin/pack_activation.h"

#include <fmt/format.h>

#include <system_error>

#include "backend/backend_digests.h"
#include "backend/install_tree.h"
#include "backend_plugin/pack_install.h"
#include "backend_plugin/pack_selection.h"
#include "backend_plugin/pack_store.h"
#include "backend_plugin/qualification_home.h"
#include "backend_plugin/qualification_start.h"
#include "common/atomic_write.h"
#include "ggml_runtime/backend_boot.h"
#include "json/record.h"

namespace vestral::kernel::backend_plugin {

namespace fs = std::filesystem;
using backend::BackendActivationState;

namespace {

constexpr std::string_view kBindingMismatch = "live target/driver do not match the signed qualification bindings";

// What no device can make up for: a pack the catalog revoked, or one that would not load at boot.
std::expected<void, PluginFailure> check_activatable(const SelectedPack& pack) {
    // Other states pass here, even one that is not activated yet: qualification_gap answers that,
    // with a different failure.
    const auto state = pack.entry.activation.state;
    if (state == BackendActivationState::Revoked || state == BackendActivationState::Unrecognized) {
        return std::unexpected(verification_failure(
            "catalog_state_refused",
            backend::BackendActivationError::catalog_state_refused(pack.entry.id, backend::activation_state_word(state))
                .to_string()));
    }
    // The quick check is used here because activation may run it twice; the full one is made by
    // install_selected_pack before a pack is committed.
    if (auto installed = backend::load_installed_backend(pack.pack_dir, pack.entry, backend::PackVerification::Quick);
        !installed) {
        return std::unexpected(pack_not_installed(installed.error()));
    }
    return {};
}

}  // namespace

std::optional<std::string> qualification_gap(const SelectedPack& pack) {
    const auto& a = pack.entry.activation;
    // This has to come first: the lines below dereference the qualified target and driver without
    // testing that they are set.
    if (auto activated = backend::require_catalog_activation(pack.entry); !activated) return activated.error().to_string();
    // Both texts must match exactly. A pack qualified with driver 570.10 still has a gap on a
    // device with driver 570.20, although the target is the same.
    if (*a.qualified_device_target != pack.live.device_target || *a.qualified_driver_version != pack.live.driver_version) {
        return fmt::format("backend pack '{}' needs qualification: {} (live {} driver {}, qualified {} driver {})",
                           pack.entry.id, kBindingMismatch, pack.live.device_target, pack.live.driver_version,
                           *a.qualified_device_target, *a.qualified_driver_version);
    }
    return std::nullopt;
}

// The record's backend_id appears as pack_id in the view, and the vendor is turned from its enum
// value into its name.
PackView activated_view(const backend::ActivatedBackendPack& record) {
    return {.vendor = std::string(backend::backend_vendor_name(record.vendor)),
            .pack_id = record.backend_id,
            .version = record.version,
            .artifact_fingerprint = record.artifact_fingerprint,
            .host_abi_fingerprint = record.host_abi_fingerprint,
            .device_target = record.device_target,
            .driver_version = record.driver_version};
}

// Nothing is written to the state file until all checks have passed, so a refused activation
// leaves the earlier one in force.
std::expected<void, PluginFailure> activate_backend(const PluginSettings& settings, backend::BackendVendor vendor,
                                                    RecordOut& out) {
    auto selected = select_in_home(settings, vendor);
    if (!selected) return std::unexpected(selected.error());
    const fs::path& home = selected->home;
    // home and pack point into `selected`, which therefore has to live until the function returns.
    const SelectedPack* pack = &selected->pack;
    // A pack not yet qualified on this device runs its qualification child first, outside the store,
    // and only on files that pass the boot's checks.
    if (!qualification_gap(*pack) && !passed_qualification(home, *pack)) {
        // The files are checked before the child starts, as it is about to run them. A pack with a
        // catalog gap skips this block, because it is refused further down whatever a child would
        // find.
        if (auto activatable = check_activatable(*pack); !activatable) return activatable;
        // The child may take up to qualification_limit, and the store is not locked meanwhile, so
        // other runs are not kept waiting for it.
        if (auto qualified = qualify_pack(home, selected->catalog, *pack, settings.qualification_limit); !qualified) {
            return qualified;
        }
    }
    // Held until the function returns. The pack may have been replaced or removed while the lock
    // was free, which is why the check made before the child is repeated under it.
    auto store = lock_store(home);
    if (!store) return std::unexpected(store.error());
    // As the boot checks it: a pack that would not load is never made the active one.
    if (auto activatable = check_activatable(*pack); !activatable) return activatable;
    // Tested after check_activatable, so a revoked pack is refused as such and gets no
    // qualification record prepared.
    if (auto gap = qualification_gap(*pack)) {
        return std::unexpected(
            PluginFailure{"qualification", "qualification_required", *gap,
                          prepare_qualification(home, selected->catalog, *pack)});
    }
    const backend::ActivatedBackendPack record = backend::activated_pack_record(
        pack->entry, pack->live.device_target, pack->live.driver_version, now_unix_seconds());
    // The new record goes through the binding check before it is stored, so a record that fails it
    // does not replace the current one.
    if (auto bound = ggml_runtime::check_activated_binding(record, pack->entry); !bound) {
        return std::unexpected(verification_failure("catalog_state_refused", bound.error().to_string()));
    }
    if (auto written = write_store_file(backend::backend_activation_state_path(home), json::to_text(record)); !written) {
        return written;
    }
    out.pack("activated", activated_view(record), false);
    return {};
}

// Deactivating when nothing is active succeeds: removing a missing file sets no error, and the
// record then says removed is false.
std::expected<void, PluginFailure> deactivate_backend(const PluginSettings& settings, RecordOut& out) {
    auto home = plugin_home(settings);
    if (!home) return std::unexpected(home.error());
    auto lock = lock_store(*home);
    if (!lock) return std::unexpected(lock.error());
    const fs::path path = backend::backend_activation_state_path(*home);
    std::error_code ec;
    const bool removed = fs::remove(path, ec);
    if (ec) return std::unexpected(io_failure("install_failed", fmt::format("'{}': {}", path.string(), ec.message())));
    // Syncs the folder so that the removal also survives a power loss. Its result is dropped
    // because the file is already gone for every reader.
    if (removed) (void)sync_parent_directory(path);
    json::Writer w = RecordOut::begin("deactivated");
    w.key("removed");
    w.boolean(removed);
    out.end(w);
    return {};
}

std::expected<void, PluginFailure> uninstall_backend(const PluginSettings& settings, backend::BackendVendor vendor,
                                                     RecordOut& out) {
    auto home = plugin_home(settings);
    if (!home) return std::unexpected(home.error());
    auto lock = lock_store(*home);
    if (!lock) return std::unexpected(lock.error());
    // Whatever active.json names stays, whether or not the desktop believes it is in use.
    auto active = backend::read_backend_activation_state(*home);
    // When the state cannot be read there is no telling which pack is in use, so nothing is
    // deleted.
    if (!active) return std::unexpected(io_failure("activation_state_invalid", active.error().to_string()));
    // Compared by vendor and not by pack, since the vendor's whole folder goes: one active version
    // protects its sibling versions too.
    if (*active && (*active)->vendor == vendor) {
        return std::unexpected(PluginFailure{"pack_in_use", "pack_in_use",
                                             backend::BackendActivationError::in_use_pack_delete((*active)->backend_id).to_string(),
                                             std::nullopt});
    }
    const std::string name(backend::backend_vendor_name(vendor));
    // The vendor's whole folder goes in one rename, with any half-written or unreadable pack in it.
    const uint64_t removed = stored_packs_of(*home, name).size();
    const fs::path folder = backends_dir(*home) / name;
    // symlink_status does not follow links, so a dangling link under this name still counts as
    // present. With nothing there the uninstall still succeeds.
    if (fs::exists(fs::symlink_status(folder))) {
        if (auto gone = remove_pack_folder(*home, folder); !gone) return gone;
    }
    // Its downloads cut short would keep their bytes, out of sight, after the packs went. The
    // packs are gone either way: a catalog that cannot be read leaves them for the next install.
    if (auto catalog = plugin_catalog(settings, *home)) remove_vendor_partial_downloads(*home, catalog->catalog, vendor);
    json::Writer w = RecordOut::begin("uninstalled");
    // Holds the vendor's name here, not the id of one pack.
    w.key("backend_id");
    w.string(name);
    w.key("removed_packs");
    w.u64(removed);
    out.end(w);
    return {};
}

}  // namespace vestral::kernel::backend_plugin
