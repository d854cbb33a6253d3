#pragma once
// Loading one backend library through the ggml build's verified entry point, and keeping it only
// when it registered the provider its pack's vendor promises.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ggml-backend.h>

#include "backend/backend_plugin_error.h"
#include "backend/backend_vendor.h"
#include "ggml_runtime/verified_dependencies.h"

namespace vestral::ggml_runtime {

struct VerifiedBackendRequest {
    std::string pack_id;  // names the pack in errors only
    backend::BackendVendor vendor = backend::BackendVendor::Unrecognized;
    std::filesystem::path library;
    std::vector<std::filesystem::path> dependency_dirs;
    std::string device_target;
    std::optional<std::string> min_driver;
    // Loaded from their sealed copies before the library, so its needs bind to them.
    std::vector<SealedLibrary> dependencies;
};

// The library stays registered with ggml on success (its registration is returned); a library that
// registered another provider is unloaded again.
std::expected<ggml_backend_reg_t, backend::BackendPluginError> load_verified_backend(const VerifiedBackendRequest& request);

// The path as UTF-8 text for the entry points, or PackPathNotUtf8 naming `label`.
std::expected<std::string, backend::BackendPluginError> backend_path_cstring(std::string_view label,
                                                                            const std::filesystem::path& path);

// The provider a vendor's library must register, or the refusal of the unrecognised vendor.
std::expected<std::string_view, backend::BackendPluginError> expected_registered_provider(
    backend::BackendVendor vendor, std::string_view pack_id);

// Whether a registered name fits the provider: its ASCII-lower-cased form contains the provider's
// word ("hip" also "rocm").
bool registered_name_fits(std::string_view provider, std::string_view registered_name);

}  // namespace vestral::ggml_runtime
