#pragma once
// Once per process, before any accelerator pack: the backend bundle beside the ggml libraries is
// verified file by file against its manifest and the build's own CPU contract, and its CPU modules
// are handed to ggml's verified best-of loader.
#include <expected>
#include <filesystem>
#include <string_view>

#include "backend/backend_plugin_error.h"

namespace vestral::ggml_runtime {

using BundledCpuActivation = std::expected<void, backend::BackendPluginError>;

// Computed by the first caller while concurrent callers wait; never retried.
const BundledCpuActivation& bundled_cpu_activation_cell();

// The canonical folder of the loaded ggml library, where this build ships its bundle.
std::expected<std::filesystem::path, backend::BackendPluginError> ggml_library_dir();

BundledCpuActivation activate_bundled_cpu(const std::filesystem::path& library_dir, std::string_view cpu_contract_sha256);

}  // namespace vestral::ggml_runtime
