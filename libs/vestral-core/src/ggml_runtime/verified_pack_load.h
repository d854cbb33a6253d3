#pragma once
// Turning an installed accelerator pack into a loadable library whose bytes are those verified:
// verify the pack, confine its plugin and dependency folders to the install folder, hold every
// library open, verify again, and keep sealed private copies of the plugin and its dependency
// libraries made from the held descriptors, so the loader maps the verified bytes whatever happens
// to the files afterwards.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend_plugin_error.h"
#include "backend/catalog_backend.h"
#include "backend/installed_backend.h"
#include "common/unique_fd.h"
#include "ggml_runtime/verified_dependencies.h"

namespace vestral::ggml_runtime {

struct DependencyCopy {
    std::filesystem::path path;  // canonical, inside the install folder
    UniqueFd copy;               // sealed copy of its verified bytes
    std::string sha256;          // the digest the copy was checked against, lower case
};

struct VerifiedPack {
    std::filesystem::path plugin_path;  // canonical, inside the install folder
    std::vector<std::filesystem::path> dependency_dirs;
    std::vector<UniqueFd> locks;  // the plugin and every dependency library, held until the boot returns
    UniqueFd plugin_copy;         // sealed copy of the plugin's verified bytes
    std::vector<DependencyCopy> dependency_copies;

    // The path the loader opens: the private copy through this process's descriptor table.
    std::filesystem::path loadable_path() const;
    // The dependency copies as the loader takes them; valid while the pack lives.
    std::vector<SealedLibrary> dependency_libraries() const;
};

// Stages ggml_backend_verify1, ggml_backend_lock and ggml_backend_verify2, each timed on standard
// error when it succeeds.
std::expected<VerifiedPack, backend::BackendPluginError> prepare_verified_pack(std::string_view pack_id,
                                                                              const backend::CatalogBackend& entry,
                                                                              const std::filesystem::path& install_dir);

// Canonical parent folders of the record's non-plugin files and placed files, sorted and unique.
std::expected<std::vector<std::filesystem::path>, backend::BackendPluginError> resolve_dependency_dirs(
    std::string_view pack_id, const std::filesystem::path& canonical_install_dir,
    const backend::InstalledBackend& record);

// Opens every path read-only, all or nothing.
std::expected<std::vector<UniqueFd>, backend::BackendPluginError> lock_verified_files(
    std::string_view pack_id, const std::vector<std::filesystem::path>& paths);

// ROCBLAS_TENSILE_LIBPATH and HIPBLASLT_TENSILE_LIBPATH for .../rocblas/library and
// .../hipblaslt/library folders.
void export_rocm_tensile_paths(const std::vector<std::filesystem::path>& dirs);

// One "server_boot: stage=<stage> duration_ms=<ms>" timing line, whatever VESTRAL_TIMING says.
void boot_stage_line(std::string_view stage, std::chrono::steady_clock::duration took);

// Tests pause here, after the second verification and before the load, to change the pack's files.
using VerifiedPackPauseHook = void (*)(const std::filesystem::path& plugin_path);
void set_verified_pack_pause_hook(VerifiedPackPauseHook hook);
void run_verified_pack_pause_hook(const std::filesystem::path& plugin_path);

}  // namespace vestral::ggml_runtime
