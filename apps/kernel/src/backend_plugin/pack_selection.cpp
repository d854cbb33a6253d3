/*
 * Turns a requested vendor into the one catalog pack a verb works on. select_in_home runs the
 * chain of home, signed catalog and pack, and the first failure ends it. The live device comes
 * from the settings or from a child process that probes an installed pack, and the catalog is then
 * matched on vendor, host ABI, device target and driver. When no pack is installed,
 * select_live_pack may choose by build alone; such a choice stays provisional until
 * confirm_for_live_device has run on the installed pack. Nothing is kept between calls: what was
 * found travels in the returned values.
 */
#include "backend_plugin/pack_selection.h"

#include <fmt/format.h>

#include "backend/backend_activation_error.h"
#include "backend/build_host_abi.h"
#include "backend/install_tree.h"
#include "catalog/catalog_backend_resolution.h"
#include "backend_plugin/live_probe.h"
#include "backend_plugin/pack_store.h"
#include "catalog/catalog_backend_checks.h"
#include "catalog/catalog_matching.h"
#include "catalog/catalog_error.h"
#include "config/paths.h"
#include "kernel_catalog.h"

namespace vestral::kernel::backend_plugin {

namespace fs = std::filesystem;
using backend::BackendVendor;

// Compares with the exact spelling of backend_vendor_name, so case matters. Cpu is a vendor too,
// but it is not in the list, so its name gives none like an unknown word.
std::optional<BackendVendor> accelerated_vendor(std::string_view name) {
    for (BackendVendor v : {BackendVendor::Vulkan, BackendVendor::Cuda, BackendVendor::Hip}) {
        if (backend::backend_vendor_name(v) == name) return v;
    }
    return std::nullopt;
}

PluginFailure verification_failure(std::string_view code, std::string message) {
    return {"verification", std::string(code), std::move(message), std::nullopt};
}

// Settles only which path is the home; whether the folder exists is not looked at here.
std::expected<std::filesystem::path, PluginFailure> plugin_home(const PluginSettings& settings) {
    if (settings.home) return *settings.home;
    return std::unexpected(io_failure("home_unresolved", std::string(config::kHomeDirUnresolved)));
}

// The pull error becomes the detail text inside the activation error, so a verb reports a bad pack
// in the wording of the activation code.
PluginFailure pack_not_installed(const backend::PullError& error) {
    return verification_failure("pack_not_installed",
                                backend::BackendActivationError::pack_not_installed(error.to_string()).to_string());
}

std::expected<catalog::SignedCatalog, PluginFailure> plugin_catalog(const PluginSettings& settings,
                                                                    const std::filesystem::path& home) {
    auto loaded = load_kernel_catalog(settings.trust, home);
    if (!loaded) return std::unexpected(io_failure("catalog_unavailable", catalog::fmt_catalog_error(loaded.error())));
    return std::move(*loaded);
}

namespace {

// The vendor's catalog packs this build can load, in catalog order, whatever device they target.
std::vector<const backend::CatalogBackend*> build_candidates(const catalog::ModelCatalog& catalog, BackendVendor vendor) {
    // Schema version and fingerprint must both match. A fingerprint is compared only within the
    // same schema version.
    const backend::BackendHostAbi abi = backend::build_host_abi_identity();
    std::vector<const backend::CatalogBackend*> out;
    for (const auto& b : catalog.backends) {
        if (b.vendor == vendor && b.host_abi.schema_version == abi.schema_version &&
            b.host_abi.fingerprint == abi.fingerprint) {
            // The pointers lead into `catalog.backends`, so the catalog must outlive the returned
            // list and its vector must not change meanwhile.
            out.push_back(&b);
        }
    }
    return out;
}

// The tests' identity, else the probe of the first installed pack of the vendor; none when the
// vendor has no installed pack.
std::expected<std::optional<LiveDevice>, PluginFailure> probe_live(const PluginSettings& settings, const fs::path& home,
                                                                   const catalog::ModelCatalog& catalog,
                                                                   BackendVendor vendor) {
    // A given identity wins before the store is touched: no pack has to be installed and no child
    // process starts.
    if (settings.live_device) return settings.live_device;
    for (const backend::CatalogBackend* c : build_candidates(catalog, vendor)) {
        auto dir = pack_directory(home, *c);
        // An installed pack serves here only as a tool to read the device, so one that is missing
        // or fails the quick check is passed over and the next candidate is tried.
        if (!dir || !backend::load_installed_backend(*dir, *c, backend::PackVerification::Quick)) continue;
        auto device = probe_in_child(*c, *dir, settings.qualification_limit);
        // A failed probe ends the search instead of moving on. It must stay distinct from the
        // empty result below, or select_live_pack would take a broken device for a vendor without
        // packs and choose by build.
        if (!device) return std::unexpected(device.error());
        return std::optional<LiveDevice>(std::move(*device));
    }
    // Success with an empty optional means "nothing installed to probe with".
    return std::optional<LiveDevice>();
}

PluginFailure no_signed_pack(std::string_view target, std::string_view detail) {
    return {"unsupported_device", "no_signed_pack",
            backend::BackendActivationError::no_signed_pack_for_target(target, detail).to_string(), std::nullopt};
}

// Why the live device selects no pack: a pack for its target whose minimum driver it does not meet
// is named, else the selection's own refusal.
std::string selection_refusal(const catalog::ModelCatalog& catalog, BackendVendor vendor, const LiveDevice& live,
                              const catalog::BackendSelectionError& error) {
    // Runs after the selection has already failed and only looks for a better explanation. The
    // first pack in catalog order that fits build and target but not the driver is the one named.
    for (const backend::CatalogBackend* c : build_candidates(catalog, vendor)) {
        if (!catalog::accepts_device_target(*c, live.device_target)) continue;
        if (!catalog::meets_minimum_version(live.driver_version, {c->vendor, c->min_driver_api})) {
            return fmt::format("the live driver {} is older than the minimum {} that backend pack '{}' needs",
                               live.driver_version, c->min_driver_api.value_or(""), c->id);
        }
    }
    return catalog::fmt_backend_selection_error(error);
}

// Selection proper, shared by select_live_pack and confirm_for_live_device so that both judge a
// device by the same rules.
std::expected<backend::CatalogBackend, PluginFailure> pack_for_device(const catalog::ModelCatalog& catalog,
                                                                      BackendVendor vendor, const LiveDevice& live) {
    auto entry = catalog::select_compatible_backend_pack(catalog, vendor, backend::build_host_abi_identity(),
                                                         live.device_target, live.driver_version);
    if (!entry) {
        return std::unexpected(no_signed_pack(live.device_target, selection_refusal(catalog, vendor, live, entry.error())));
    }
    return std::move(*entry);
}

}  // namespace

std::expected<SelectedPack, PluginFailure> select_live_pack(const PluginSettings& settings, const fs::path& home,
                                                            const catalog::ModelCatalog& catalog, BackendVendor vendor,
                                                            WithoutInstalledPack without) {
    // Two layers to keep apart: `live` fails when the probe failed, `*live` is empty when there
    // was nothing to probe with, and `**live` is the device.
    auto live = probe_live(settings, home, catalog, vendor);
    if (!live) return std::unexpected(live.error());
    std::optional<backend::CatalogBackend> entry;
    if (*live) {
        auto found = pack_for_device(catalog, vendor, **live);
        if (!found) return std::unexpected(found.error());
        entry = std::move(*found);
    } else if (without == WithoutInstalledPack::Refuse) {
        return std::unexpected(discovery_failure(
            vendor, fmt::format("no installed {} pack to probe the device with", backend::backend_vendor_name(vendor))));
    } else {
        // Before any pack is installed only the build can choose; the device confirms it afterwards.
        auto candidates = build_candidates(catalog, vendor);
        // Without a device there is no ground for preferring one pack, so exactly one candidate is
        // accepted. With none the message says the catalog has no pack; with two called a and b it
        // lists "a, b".
        if (candidates.size() != 1) {
            std::string ids;
            for (const auto* c : candidates) ids += (ids.empty() ? "" : ", ") + c->id;
            return std::unexpected(no_signed_pack(
                "any", candidates.empty() ? fmt::format("the catalog has no {} pack for this build",
                                                        backend::backend_vendor_name(vendor))
                                          : fmt::format("several {} packs fit this build and no installed one can "
                                                        "probe the device: {}",
                                                        backend::backend_vendor_name(vendor), ids)));
        }
        // Copied out of the catalog, as `candidates` holds only pointers and the result must stand
        // on its own.
        entry = *candidates.front();
    }
    // The path is worked out from the entry alone, so it is filled in for a pack that is yet to be
    // installed.
    auto dir = pack_directory(home, *entry);
    if (!dir) return std::unexpected(verification_failure("no_signed_pack", dir.error().to_string()));
    // A choice made by build gets a default LiveDevice. Its empty device_target is the mark
    // confirm_for_live_device goes by.
    return SelectedPack{std::move(*entry), live->value_or(LiveDevice{}), std::move(*dir)};
}

std::expected<void, PluginFailure> confirm_for_live_device(const PluginSettings& settings,
                                                           const catalog::ModelCatalog& catalog, SelectedPack& pack) {
    // A filled target means the device itself selected the pack, so there is nothing left to
    // confirm and no second probe is run.
    if (!pack.live.device_target.empty()) return {};
    LiveDevice live;
    if (settings.live_device) {
        live = *settings.live_device;
    } else {
        // Probes from pack_dir, so the pack must already be in its final place when this is
        // called.
        auto probed = probe_in_child(pack.entry, pack.pack_dir, settings.qualification_limit);
        if (!probed) return std::unexpected(probed.error());
        live = std::move(*probed);
    }
    auto entry = pack_for_device(catalog, pack.entry.vendor, live);
    if (!entry) return std::unexpected(entry.error());
    // The full selection is run again, now with the device, and must arrive at the same id. On a
    // mismatch `pack.live` stays empty, and the pack's folder is left as it is.
    if (entry->id != pack.entry.id) {
        return std::unexpected(no_signed_pack(
            live.device_target, fmt::format("the device selects '{}', not the installed '{}'", entry->id, pack.entry.id)));
    }
    // Set last, so a filled `pack.live` is never the device of a refused pack.
    pack.live = std::move(live);
    return {};
}

std::expected<HomeSelection, PluginFailure> select_in_home(const PluginSettings& settings, BackendVendor vendor,
                                                           WithoutInstalledPack without) {
    auto home = plugin_home(settings);
    if (!home) return std::unexpected(home.error());
    auto catalog = plugin_catalog(settings, *home);
    if (!catalog) return std::unexpected(catalog.error());
    auto pack = select_live_pack(settings, *home, catalog->catalog, vendor, without);
    if (!pack) return std::unexpected(pack.error());
    // Moving the catalog away after the selection is fine because SelectedPack owns its entry and
    // points at nothing inside the catalog.
    return HomeSelection{std::move(*home), std::move(*catalog), std::move(*pack)};
}

}  // namespace vestral::kernel::backend_plugin
