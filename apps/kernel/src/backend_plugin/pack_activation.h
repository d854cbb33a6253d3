#pragma once
// The verbs that decide which pack the engine runs: activate writes active.json for the pack the
// live device selects, only when the signed catalog activated it for exactly this device target
// and driver (otherwise it prepares a qualification record and refuses) and the pack passed its
// qualification child on this device (run first when it has not); deactivate removes the file; uninstall removes a backend's packs, never the one active.json names. Each holds the store.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "backend/activation_state.h"
#include "backend/backend_vendor.h"
#include "backend_plugin/pack_selection.h"
#include "backend_plugin/plugin_mode.h"
#include "backend_plugin/plugin_records.h"

namespace vestral::kernel::backend_plugin {

// Each prints its result record or returns the failure to print.
std::expected<void, PluginFailure> activate_backend(const PluginSettings& settings, backend::BackendVendor vendor,
                                                    RecordOut& out);
std::expected<void, PluginFailure> deactivate_backend(const PluginSettings& settings, RecordOut& out);
std::expected<void, PluginFailure> uninstall_backend(const PluginSettings& settings, backend::BackendVendor vendor,
                                                     RecordOut& out);

// Why the catalog does not let this pack run on this device yet; none when it does.
std::optional<std::string> qualification_gap(const SelectedPack& pack);

// The activation view of active.json's record.
PackView activated_view(const backend::ActivatedBackendPack& record);

}  // namespace vestral::kernel::backend_plugin
