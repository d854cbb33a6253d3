/*
 * Finds the folder of the loaded ggml library, verifies the bundle beside it and passes the
 * verified module paths to ggml's loader in one call. The host ABI fingerprint ties the steps
 * together: it locates the bundle, is checked during verification and goes to the loader. The
 * first error ends the sequence.
 */
#include "ggml_runtime/bundled_cpu_activation.h"

#include <dlfcn.h>
#include <ggml-ext.h>

#include <system_error>
#include <vector>

#include "backend/build_cpu_contract.h"
#include "backend/build_host_abi.h"
#include "backend/bundle_manifest.h"
#include "common/io_error.h"
#include "ggml_runtime/verified_backend_load.h"

namespace vestral::ggml_runtime {

using backend::BackendPluginError;

// Asks the dynamic linker which library holds a known ggml function, then resolves symbolic links
// so that the parent is the real folder.
std::expected<std::filesystem::path, BackendPluginError> ggml_library_dir() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ggml_backend_load_best_verified_utf8), &info) == 0 || info.dli_fname == nullptr) {
        return std::unexpected(BackendPluginError::bundled_directory_unsafe("the ggml library has no path"));
    }
    std::error_code ec;
    auto library = std::filesystem::canonical(info.dli_fname, ec);
    if (ec) return std::unexpected(BackendPluginError::bundled_directory_unsafe(IoError::from_errno(ec.value()).to_string()));
    return library.parent_path();
}

BundledCpuActivation activate_bundled_cpu(const std::filesystem::path& library_dir, std::string_view cpu_contract_sha256) {
    const std::string fingerprint = backend::build_host_abi_identity().fingerprint;
    const auto bundle_dir = backend::bundle_directory_beside(library_dir, fingerprint);
    auto modules = backend::verify_bundle_directory(
        bundle_dir, {&backend::kLinuxBundleNaming, fingerprint, cpu_contract_sha256});
    if (!modules) return std::unexpected(modules.error());
    std::vector<std::string> paths;
    for (const auto& module : *modules) {
        auto text = backend_path_cstring(backend::kBundledCpuPackLabel, module);
        if (!text) return std::unexpected(text.error());
        paths.push_back(std::move(*text));
    }
    std::vector<const char*> pointers;
    // Pointers are taken only after the list of strings is complete: a growing vector moves its
    // strings, and a short string's characters move with it, which would leave earlier pointers
    // dangling.
    for (const auto& p : paths) pointers.push_back(p.c_str());
    if (ggml_backend_load_best_verified_utf8(pointers.data(), pointers.size(), fingerprint.c_str(), "cpu") == nullptr) {
        return std::unexpected(BackendPluginError::pack_load_failed(backend::kBundledCpuPackLabel));
    }
    return {};
}

const BundledCpuActivation& bundled_cpu_activation_cell() {
    // A failure is stored just like a success, so later callers see the same error.
    static const BundledCpuActivation cell = []() -> BundledCpuActivation {
        auto dir = ggml_library_dir();
        if (!dir) return std::unexpected(dir.error());
        return activate_bundled_cpu(*dir, backend::build_cpu_contract_sha256());
    }();
    return cell;
}

}  // namespace vestral::ggml_runtime
