#pragma once
// The live device probe: an installed pack's image loaded the way the boot loads it (verified,
// locked, verified again, from a sealed private copy), its ggml registration asked for its
// devices, and the first accelerator that names a device target and a driver kept. The image is
// unloaded again before the answer returns.
#include <expected>
#include <filesystem>

#include "backend/catalog_backend.h"
#include "backend_plugin/plugin_mode.h"
#include "backend_plugin/plugin_records.h"

namespace vestral::kernel::backend_plugin {

std::expected<LiveDevice, PluginFailure> probe_installed_pack(const backend::CatalogBackend& entry,
                                                              const std::filesystem::path& pack_dir);

// The failure of a probe that found no device, with the reason.
PluginFailure discovery_failure(backend::BackendVendor vendor, std::string_view detail);

}  // namespace vestral::kernel::backend_plugin
