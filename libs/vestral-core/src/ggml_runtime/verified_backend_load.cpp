/*
 * Checks a load request, loads the pack's dependency libraries and then the backend library, and
 * unloads the latter again when its registered name does not fit the vendor. The path, vendor,
 * device target, driver and folder checks come before the first library is loaded, so a request
 * refused by them has loaded nothing. Paths and texts from the request that reach the entry point
 * are checked for NUL because they travel as C strings.
 */
#include "ggml_runtime/verified_backend_load.h"

#include <ggml-backend.h>
#include <ggml-ext.h>

#include "backend/build_host_abi.h"
#include "common/text.h"
#include "common/utf8_lossy.h"

namespace vestral::ggml_runtime {

namespace {

using backend::BackendPluginError;
using backend::BackendVendor;

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Invalid sequences are shown as U+FFFD so the refusal can quote any name.
std::string registry_name_text(const char* name) {
    if (name == nullptr || *name == '\0') return "<unknown>";
    return utf8_lossy(name);
}

}  // namespace

std::expected<std::string, BackendPluginError> backend_path_cstring(std::string_view label,
                                                                    const std::filesystem::path& path) {
    const std::string& text = path.native();
    // A C string ends at its first NUL, so a path with one inside would silently name a shorter
    // path.
    if (!is_valid_utf8(text) || contains_nul(text)) return std::unexpected(BackendPluginError::pack_path_not_utf8(label));
    return text;
}

std::expected<std::string_view, BackendPluginError> expected_registered_provider(BackendVendor vendor,
                                                                                std::string_view pack_id) {
    switch (vendor) {
        case BackendVendor::Cpu: return "cpu";
        case BackendVendor::Vulkan: return "vulkan";
        case BackendVendor::Hip: return "hip";
        case BackendVendor::Cuda: return "cuda";
        case BackendVendor::Unrecognized: break;
    }
    // Reached for Unrecognized and also for a value outside the enum, as the switch has no
    // default.
    return std::unexpected(BackendPluginError::provider_mismatch(pack_id, "unknown catalog vendor", "known backend"));
}

bool registered_name_fits(std::string_view provider, std::string_view registered_name) {
    const std::string lower = to_ascii_lower(registered_name);
    // "CUDA0" fits "cuda" by this test, while "ROCm" fits "hip" only by the next one.
    if (lower.find(provider) != std::string::npos) return true;
    return provider == "hip" && lower.find("rocm") != std::string::npos;
}

std::expected<ggml_backend_reg_t, BackendPluginError> load_verified_backend(const VerifiedBackendRequest& request) {
    const std::string& pack = request.pack_id;
    // A minimum driver given for Hip is dropped; it is then passed on as empty text, just like one
    // that was not given.
    std::optional<std::string> min_driver = request.vendor == BackendVendor::Hip ? std::nullopt : request.min_driver;
    auto library = backend_path_cstring(pack, request.library);
    if (!library) return std::unexpected(library.error());
    const std::string fingerprint = backend::build_host_abi_identity().fingerprint;
    auto provider = expected_registered_provider(request.vendor, pack);
    if (!provider) return std::unexpected(provider.error());
    if (contains_nul(request.device_target)) {
        return std::unexpected(
            BackendPluginError::activation_state_invalid("backend device target contains an interior NUL"));
    }
    const std::string driver = min_driver.value_or("");
    if (contains_nul(driver)) {
        return std::unexpected(
            BackendPluginError::activation_state_invalid("backend minimum driver contains an interior NUL"));
    }
    std::vector<std::string> dirs;
    for (const auto& dir : request.dependency_dirs) {
        // A relative folder would depend on the process's working directory at load time.
        if (!dir.is_absolute()) {
            return std::unexpected(
                BackendPluginError::pack_integrity_failed(pack, "backend dependency directory is not absolute"));
        }
        auto text = backend_path_cstring(pack, dir);
        if (!text) return std::unexpected(text.error());
        dirs.push_back(std::move(*text));
    }
    std::vector<const char*> dir_pointers;
    // Pointers are taken only once `dirs` has stopped growing, since a reallocation moves the
    // strings and can leave earlier c_str() results dangling.
    for (const auto& d : dirs) dir_pointers.push_back(d.c_str());

    // Must stay in scope until the library is loaded: its destructor closes the handles, and only
    // the loaded library's own needs keep the dependencies in memory after that.
    auto dependencies = load_verified_dependencies(pack, request.library, request.dependencies);
    if (!dependencies) return std::unexpected(dependencies.error());
    ggml_backend_reg_t reg = ggml_backend_load_verified_v3_utf8(
        library->c_str(), dir_pointers.empty() ? nullptr : dir_pointers.data(), dir_pointers.size(),
        fingerprint.c_str(), std::string(*provider).c_str(), request.device_target.c_str(), driver.c_str());
    if (reg == nullptr) return std::unexpected(BackendPluginError::pack_load_failed(pack));
    // Copied into a string before the unload below, as the name may live in the library's own
    // memory.
    const std::string name = registry_name_text(ggml_backend_reg_name(reg));
    if (registered_name_fits(*provider, name)) return reg;
    ggml_backend_unload(reg);
    return std::unexpected(BackendPluginError::provider_mismatch(pack, name, *provider));
}

}  // namespace vestral::ggml_runtime
