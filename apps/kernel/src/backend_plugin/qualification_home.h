#pragma once
// What a qualification child runs on: the record naming the pack on its live device, bound to the
// signed catalog the pack was selected from, and the child's own home, which holds that catalog,
// the record and a copy of only the files the pack's verified record names.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "backend_plugin/pack_selection.h"
#include "catalog/catalog_resolution.h"

namespace vestral::kernel::backend_plugin {

// Writes into `home` the record a qualification child of the pack on this device would run.
// Returns its scope; none when it could not be written.
std::optional<std::string> prepare_qualification(const std::filesystem::path& home,
                                                 const catalog::SignedCatalog& catalog, const SelectedPack& pack);

// Fills `child_home` for the child of `scope`. Returns the catalog's URL.
std::expected<std::string, PluginFailure> build_child_home(const std::filesystem::path& child_home,
                                                           const catalog::SignedCatalog& catalog,
                                                           const SelectedPack& pack, const std::string& scope);

}  // namespace vestral::kernel::backend_plugin
