/*
 * Runs one verb per call: the argument list is checked against the verb, the backend operand
 * becomes a vendor, the verb's handler does the work, and its Outcome becomes the exit code. The
 * handlers here print their own success records through one RecordOut but hand a PluginFailure
 * back, so run_backend_plugin writes the failure record in one place. prepare-provider and import
 * share an order of steps: select a pack in the home, install it, clear partial downloads, confirm
 * it against the live device, qualify it, and only then print the closing record.
 */
#include "backend_plugin/plugin_mode.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "backend/backend_activation_error.h"
#include "backend/build_host_abi.h"
#include "backend/compatibility_filter.h"
#include "backend/install_tree.h"
#include "backend_plugin/boot_fallback.h"
#include "backend_plugin/pack_activation.h"
#include "backend_plugin/pack_install.h"
#include "backend_plugin/pack_selection.h"
#include "backend_plugin/pack_store.h"
#include "backend_plugin/qualification_start.h"
#include "common/log_redaction.h"
#include "json/record.h"

namespace vestral::kernel::backend_plugin {

namespace fs = std::filesystem;
using backend::BackendVendor;
using catalog::BackendFileRole;
using Outcome = std::expected<void, PluginFailure>;

namespace {

constexpr int kFailedExit = 1;
constexpr int kUsageExit = 2;
constexpr std::string_view kUsage =
    "usage: vestral __vestral-backend-plugin (status | list | deactivate | describe-provider <backend> | "
    "prepare-provider <backend> | activate <backend> | uninstall <backend> | import <backend> <folder>); "
    "<backend> is vulkan, cuda or hip";

// Succeeds whatever it finds. Without a home the record holds only the host mode and ABI, and an
// activation state that cannot be read becomes a field of the record instead of a failed verb.
Outcome print_status(const PluginSettings& settings, RecordOut& out) {
    json::Writer w = RecordOut::begin("status");
    w.key("host_mode");
    w.string("neutral_dynamic");
    w.key("host_abi");
    json::write_to(w, backend::build_host_abi_identity());
    if (settings.home) {
        // Two layers to unwrap: the outer one says whether the state could be read, the inner one
        // whether a pack is activated. With nothing activated, neither activation_error nor
        // activated is written.
        auto active = backend::read_backend_activation_state(*settings.home);
        if (!active) {
            w.key("activation_error");
            w.string(active.error().to_string());
        } else if (*active) {
            w.key("activated");
            w.begin_object();
            write_pack_fields(w, activated_view(**active), false);
            w.end_object();
        }
        // Asked for separately from the activation state, so a fallback is still reported when
        // that state could not be read.
        if (auto fallback = current_boot_fallback(*settings.home)) {
            w.key("boot_fallback");
            w.begin_object();
            w.key("backend_id");
            w.string(fallback->backend_id);
            w.key("reason");
            w.string(fallback->reason);
            w.end_object();
        }
    }
    out.end(w);
    return {};
}

// Prints one record holding all packs, not one record per pack. With no home or an empty store the
// array is empty and the verb still succeeds.
Outcome print_packs(const PluginSettings& settings, RecordOut& out) {
    json::Writer w = RecordOut::begin("packs");
    w.key("packs");
    w.begin_array();
    if (settings.home) {
        for (const StoredPack& pack : stored_packs(*settings.home)) {
            w.begin_object();
            write_pack_fields(w, installed_view(pack), true);
            w.end_object();
        }
    }
    w.end_array();
    out.end(w);
    return {};
}

struct PackSizes {
    uint64_t plugin = 0;
    uint64_t vendor = 0;
};

PackSizes sizes_of(const backend::CatalogBackend& entry) {
    PackSizes s;
    // The conditional picks the total to add to, and any role other than Plugin counts as vendor.
    // A Plugin file of 10 bytes with two other files of 200 and 300 bytes gives plugin 10 and
    // vendor 500.
    for (const auto& f : entry.files) (f.role == BackendFileRole::Plugin ? s.plugin : s.vendor) += f.size_bytes;
    return s;
}

// Counts the catalog entries that match the vendor and host ABI, then reports the sizes of a
// single pack among the vendor's. When no pack can be chosen, the record is still printed, with
// every size 0.
Outcome describe_provider(const PluginSettings& settings, BackendVendor vendor, RecordOut& out) {
    auto home = plugin_home(settings);
    if (!home) return std::unexpected(home.error());
    auto catalog = plugin_catalog(settings, *home);
    if (!catalog) return std::unexpected(catalog.error());
    const backend::BackendHostAbi abi = backend::build_host_abi_identity();
    // These point into catalog->catalog.backends, so the catalog must stay alive and its list
    // unchanged until the choice below is made.
    std::vector<const backend::CatalogBackend*> candidates;
    uint64_t activated = 0;
    for (const auto& b : catalog->catalog.backends) {
        if (!backend::catalog_backend_matches(b, vendor, abi, std::nullopt, std::nullopt)) continue;
        candidates.push_back(&b);
        // Counted only among the matches, so this never exceeds target_pack_count.
        if (backend::require_catalog_activation(b)) ++activated;
    }
    // The pack this machine would install; without a live device, the largest download.
    std::optional<SelectedPack> chosen;
    // A failed live selection is not reported. It only leaves the choice to the fallback below.
    if (auto live = select_live_pack(settings, *home, catalog->catalog, vendor)) chosen = std::move(*live);
    if (!chosen && !candidates.empty()) {
        auto total = [](const backend::CatalogBackend* b) { return sizes_of(*b).plugin + sizes_of(*b).vendor; };
        // The emptiness check above makes the dereference valid. On equal totals max_element
        // returns the first, so the earlier catalog entry wins.
        const auto* largest = *std::max_element(candidates.begin(), candidates.end(),
                                                [&](auto* a, auto* b) { return total(a) < total(b); });
        // The live device part stays empty here, since no device was found. If the entry has no
        // valid directory, nothing is chosen and the sizes stay 0.
        if (auto dir = pack_directory(*home, *largest)) chosen = SelectedPack{*largest, {}, *dir};
    }
    PackSizes size, required;
    if (chosen) {
        size = sizes_of(chosen->entry);
        // Any failure to load counts as not installed. A pack of 10 plugin and 500 vendor bytes
        // then needs a download of 510; once it loads, the required sizes are 0 while size_bytes
        // stays 510.
        const bool installed =
            backend::load_installed_backend(chosen->pack_dir, chosen->entry, backend::PackVerification::Quick).has_value();
        if (!installed) required = size;
    }
    json::Writer w = RecordOut::begin("provider");
    w.key("vendor");
    w.string(backend::backend_vendor_name(vendor));
    w.key("host_abi_fingerprint");
    w.string(abi.fingerprint);
    // The first pair spells out its type because the braced pairs after it give the compiler
    // nothing to deduce one from.
    for (auto [key, value] : {std::pair<std::string_view, uint64_t>{"target_pack_count", candidates.size()},
                              {"catalog_activated_pack_count", activated},
                              {"size_bytes", size.plugin + size.vendor},
                              {"plugin_size_bytes", size.plugin},
                              {"vendor_size_bytes", size.vendor},
                              {"required_download_size_bytes", required.plugin + required.vendor},
                              {"required_plugin_download_size_bytes", required.plugin},
                              {"required_vendor_download_size_bytes", required.vendor}}) {
        w.key(key);
        w.u64(value);
    }
    out.end(w);
    return {};
}

// A new install is qualified on this device at once, when the catalog lets it run here at all.
Outcome qualify_new_install(const PluginSettings& settings, const HomeSelection& selected) {
    // A gap counts as success: the pack stays installed, no qualification runs, and the calling
    // verb goes on to its closing record.
    if (qualification_gap(selected.pack)) return {};
    return qualify_pack(selected.home, selected.catalog, selected.pack, settings.qualification_limit);
}

// The device target and driver version come from the live selection and replace whatever the
// stored view held; the other fields describe the pack on disk.
void print_installed(std::string_view event, const StoredPack& stored, const SelectedPack& pack, RecordOut& out) {
    PackView view = installed_view(stored);
    view.device_target = pack.live.device_target;
    view.driver_version = pack.live.driver_version;
    out.pack(event, view, true);
}

Outcome prepare_provider(const PluginSettings& settings, BackendVendor vendor, RecordOut& out) {
    auto selected = select_in_home(settings, vendor, WithoutInstalledPack::ChooseForBuild);
    if (!selected) return std::unexpected(selected.error());
    SelectedPack* pack = &selected->pack;
    {
        // The lock handle lives only inside this block, so this function no longer holds it when
        // the install below starts.
        auto store = lock_store(selected->home);
        if (!store) return std::unexpected(store.error());
        // Full verification, where describe_provider settles for Quick, because the pack is about
        // to be reported as prepared. A pack that is absent or fails the check is not an error
        // here: control falls through to the install.
        if (auto installed = backend::load_installed_backend(pack->pack_dir, pack->entry, backend::PackVerification::Full)) {
            out.event("using_installed");
            // This path returns before the device check and the qualification, so a pack that was
            // already installed gets neither from this verb.
            print_installed("prepared", {pack->pack_dir, std::move(*installed)}, *pack, out);
            return {};
        }
    }
    auto stored = install_selected_pack(selected->home, *pack, download_fetch(settings, selected->home, pack->entry, out), out);
    if (!stored) return std::unexpected(stored.error());
    remove_partial_downloads(selected->home, selected->catalog.catalog, pack->entry);
    // PluginSettings describes the device probe as running from an installed pack's image, hence
    // the check after the install. A failure here is therefore returned with the pack already in
    // the store.
    if (auto fits = confirm_for_live_device(settings, selected->catalog.catalog, *pack); !fits) {
        return std::unexpected(fits.error());
    }
    if (auto qualified = qualify_new_install(settings, *selected); !qualified) return qualified;
    print_installed("prepared", *stored, *pack, out);
    return {};
}

// Follows prepare_provider but reads the files from a folder and has no shortcut for an installed
// pack, so each import goes through install_selected_pack.
Outcome import_pack(const PluginSettings& settings, BackendVendor vendor, const fs::path& folder, RecordOut& out) {
    auto rejected = [](std::string_view detail) {
        return PluginFailure{"verification", "import_rejected",
                             backend::BackendActivationError::local_import_rejected(detail).to_string(), std::nullopt};
    };
    std::error_code ec;
    // The error_code overload returns false where the other would throw, so a missing path, a
    // plain file and an unreadable parent all end as import_rejected.
    if (!fs::is_directory(folder, ec)) return std::unexpected(rejected(fmt::format("'{}' is not a folder", folder.string())));
    auto selected = select_in_home(settings, vendor, WithoutInstalledPack::ChooseForBuild);
    if (!selected) return std::unexpected(selected.error());
    SelectedPack* pack = &selected->pack;
    auto stored = install_selected_pack(selected->home, *pack, folder_fetch(selected->home, folder), out);
    if (!stored) {
        // A verification failure means the folder's files did not match, so it is wrapped under
        // the import_rejected code with its message kept. Other classes, such as "io", pass
        // through unchanged.
        if (stored.error().failure_class == "verification") return std::unexpected(rejected(stored.error().message));
        return std::unexpected(stored.error());
    }
    remove_partial_downloads(selected->home, selected->catalog.catalog, pack->entry);
    if (auto fits = confirm_for_live_device(settings, selected->catalog.catalog, *pack); !fits) {
        return std::unexpected(fits.error());
    }
    if (auto qualified = qualify_new_install(settings, *selected); !qualified) return qualified;
    print_installed("imported", *stored, *pack, out);
    return {};
}

}  // namespace

// Usage errors return 2 before the RecordOut exists: they go to the log only, and `out` stays
// empty.
int run_backend_plugin(std::span<const std::string> args, const PluginSettings& settings, std::ostream& out) {
    auto usage = [](std::string_view why) {
        log_redaction::write_log_line(fmt::format("vestral: {}\n{}", why, kUsage));
        return kUsageExit;
    };
    if (args.empty()) return usage("no backend plugin verb given");
    const std::string& verb = args[0];
    const auto operands = args.subspan(1);
    const bool takes_backend = verb == "describe-provider" || verb == "prepare-provider" || verb == "activate" ||
                               verb == "uninstall" || verb == "import";
    // `import cuda folder` has two operands and passes; `status cuda` has one where none is wanted
    // and is a usage error.
    const size_t wanted = verb == "import" ? 2 : takes_backend ? 1 : 0;
    // Tested before the operand count, so a misspelt verb is named as unknown instead of being
    // blamed for its arguments.
    if (!takes_backend && verb != "status" && verb != "list" && verb != "deactivate") {
        return usage(fmt::format("unknown backend plugin verb '{}'", verb));
    }
    if (operands.size() != wanted) return usage(fmt::format("'{}' takes {} argument(s)", verb, wanted));
    std::optional<BackendVendor> vendor;
    if (takes_backend) {
        vendor = accelerated_vendor(operands[0]);
        if (!vendor) return usage(fmt::format("unknown backend '{}'", operands[0]));
    }

    RecordOut records(out);
    // The last branch needs no test, because the verb check above leaves only import. *vendor is
    // read only for verbs that take a backend, where it has been set.
    Outcome outcome = verb == "status"              ? print_status(settings, records)
                      : verb == "list"              ? print_packs(settings, records)
                      : verb == "deactivate"        ? deactivate_backend(settings, records)
                      : verb == "describe-provider" ? describe_provider(settings, *vendor, records)
                      : verb == "prepare-provider"  ? prepare_provider(settings, *vendor, records)
                      : verb == "activate"          ? activate_backend(settings, *vendor, records)
                      : verb == "uninstall"         ? uninstall_backend(settings, *vendor, records)
                                                    : import_pack(settings, *vendor, operands[1], records);
    if (outcome) return 0;
    records.failure(outcome.error());
    log_redaction::write_log_line("vestral: " + outcome.error().message);
    return kFailedExit;
}

}  // namespace vestral::kernel::backend_plugin
