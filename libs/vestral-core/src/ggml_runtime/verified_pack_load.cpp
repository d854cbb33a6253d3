/*
 * Checks an installed backend pack and builds in-memory copies of its libraries for the loader.
 * prepare_verified_pack drives the rest: it verifies the folder, resolves real paths and refuses
 * those outside the install folder, gathers and opens the libraries, copies them from the open
 * descriptors, then verifies the folder again and compares the copies with the first pass's
 * record. The copies are taken between the two passes and checked last, so a file altered before
 * or during copying cannot end up in the returned pack with bytes that differ from the record.
 * Failures come back as BackendPluginError values.
 */
#include "ggml_runtime/verified_pack_load.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "backend/backend_activation_error.h"
#include "backend/install_tree.h"
#include "backend/pull_error.h"
#include "common/io_error.h"
#include "common/sha256.h"
#include "common/text.h"
#include "ggml_runtime/execution_telemetry.h"

#ifndef MFD_EXEC
// C library headers that predate this flag do not define it, so the kernel's value is supplied
// here.
#define MFD_EXEC 0x0010U
#endif

namespace vestral::ggml_runtime {

namespace {

namespace fs = std::filesystem;
using backend::BackendPluginError;

// Atomic, because one thread may set the hook while another runs it; null means there is no pause.
std::atomic<VerifiedPackPauseHook> g_pause_hook{nullptr};

// Whether `path` lies at or below `dir`, component by component.
bool lies_under(const fs::path& path, const fs::path& dir) {
    // The match must use up all of `dir`: /packs/x/lib lies under /packs/x, but /packs/x2 does
    // not, although the text /packs/x is a prefix of both. Nothing is resolved here, so both paths
    // must already be canonical or a ".." could pass.
    auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
    return d == dir.end();
}

// Resolves links and dot components on the real file system, so the path must exist; a missing one
// gives error text, not an exception.
std::expected<fs::path, std::string> canonical_of(const fs::path& path) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()).to_string());
    return c;
}

// Used before and after the copying. A load error is folded into a pack integrity failure, so both
// passes report the same way.
std::expected<backend::InstalledBackend, BackendPluginError> verify_pass(std::string_view pack_id,
                                                                        const backend::CatalogBackend& entry,
                                                                        const fs::path& install_dir) {
    auto record = backend::load_installed_backend(install_dir, entry, backend::PackVerification::Quick);
    if (!record) return std::unexpected(BackendPluginError::pack_integrity_failed(pack_id, record.error().to_string()));
    return std::move(*record);
}

// Every shared library below `dir`; a link anywhere in the tree refuses the walk.
std::expected<void, std::string> collect_dependency_libraries(const fs::path& dir, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()).to_string());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(IoError::from_errno(ec.value()).to_string());
        // Looks at the entry itself, not at what it points to. With the following status call a
        // link would pass as a plain file or folder, and the walk could leave the tree or loop.
        const fs::file_status status = it->symlink_status(ec);
        if (ec) return std::unexpected(IoError::from_errno(ec.value()).to_string());
        if (fs::is_symlink(status)) return std::unexpected("backend dependency tree contains a symlink");
        if (fs::is_directory(status)) {
            // Subfolders add to the same list, so a failure can leave `out` partly filled; the
            // caller then gives up on the whole list.
            if (auto walked = collect_dependency_libraries(it->path(), out); !walked) return walked;
        } else if (fs::is_regular_file(status) && backend::names_native_library(it->path().filename().string())) {
            out.push_back(it->path());
        }
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check at its top runs. Without this test a half-read folder would count as fully walked.
    if (ec) return std::unexpected(IoError::from_errno(ec.value()).to_string());
    return {};
}

// A sealed memory file holding the bytes read from `source`.
std::expected<UniqueFd, std::string> sealed_copy_of(int source) {
    // Sealing has to be allowed at creation, or adding the seals below fails. The exec flag asks
    // for a file that can be mapped as code even where the system default is non-executable.
    int fd = ::memfd_create("vestral-backend-plugin", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    // Kernels that do not know the exec flag answer EINVAL, so the call is repeated without it.
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create("vestral-backend-plugin", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno).to_string());
    UniqueFd copy(fd);
    struct stat st {};
    if (::fstat(source, &st) != 0) return std::unexpected(IoError::from_errno(errno).to_string());
    off_t offset = 0;
    // One sendfile call may move less than asked, so the loop runs until the size seen by fstat is
    // reached. The explicit offset makes reading start at byte 0 and leaves the source
    // descriptor's own position alone.
    while (offset < st.st_size) {
        ssize_t n = ::sendfile(copy.get(), source, &offset, static_cast<size_t>(st.st_size - offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError::from_errno(errno).to_string());
        // The source became shorter after fstat. The short copy is not refused here; check_copy
        // finds the size mismatch later.
        if (n == 0) break;
    }
    // Sealing comes after the last write, since the write seal would block sendfile, and before
    // check_copy hashes the bytes, so what is hashed can no longer change. The last seal stops the
    // set of seals from being altered.
    if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        return std::unexpected(IoError::from_errno(errno).to_string());
    }
    return at_unloaded_name(std::move(copy));
}

// The copy must hold exactly the bytes the record lists for `path`.
std::expected<void, BackendPluginError> check_copy(std::string_view pack_id, int copy, const fs::path& path,
                                                   std::string_view sha256, uint64_t size_bytes) {
    struct stat st {};
    if (::fstat(copy, &st) != 0) {
        return std::unexpected(
            BackendPluginError::pack_integrity_failed(pack_id, IoError::from_errno(errno).to_string()));
    }
    // Comparing sizes first avoids hashing a copy that is already known to be wrong, and gives a
    // more exact message.
    if (static_cast<uint64_t>(st.st_size) != size_bytes) {
        return std::unexpected(BackendPluginError::pack_integrity_failed(
            pack_id,
            backend::PullError::pack_size_mismatch(path, size_bytes, static_cast<uint64_t>(st.st_size)).to_string()));
    }
    auto digest = sha256_hex_of_fd(copy);
    if (!digest) return std::unexpected(BackendPluginError::pack_integrity_failed(pack_id, digest.error().to_string()));
    // The record keeps the catalog's text, which may write the digest in upper case.
    if (!equals_ignore_ascii_case(*digest, sha256)) {
        return std::unexpected(BackendPluginError::pack_integrity_failed(
            pack_id, backend::PullError::pack_file_digest_mismatch(path, sha256, *digest).to_string()));
    }
    return {};
}

// Every copy must hold exactly the bytes the record lists for its file; each dependency keeps its digest.
std::expected<void, BackendPluginError> check_copies(std::string_view pack_id, VerifiedPack& pack,
                                                     const fs::path& canonical_dir,
                                                     const backend::InstalledBackend& record) {
    auto listed = std::find_if(record.files.begin(), record.files.end(),
                               [&](const auto& f) { return f.filename == record.plugin_filename; });
    if (listed == record.files.end()) {
        return std::unexpected(BackendPluginError::pack_integrity_failed(pack_id, "the plugin is not listed"));
    }
    // The plugin is looked up by its file name in the record, the dependencies below by their
    // placed paths.
    if (auto same = check_copy(pack_id, pack.plugin_copy.get(), pack.plugin_path, listed->sha256, listed->size_bytes);
        !same) {
        return same;
    }
    for (auto& dependency : pack.dependency_copies) {
        // The record lists placed files relative to the install folder with forward slashes, so
        // the canonical path is cut down to that form: /packs/x/lib/a.so under /packs/x becomes
        // lib/a.so.
        const std::string relative = dependency.path.lexically_relative(canonical_dir).generic_string();
        const catalog::InstalledBackendMaterializedFile* file = nullptr;
        for (const auto& f : record.files) {
            for (const auto& m : f.materialized_files) {
                if (m.relative_path == relative) file = &m;
            }
        }
        // A library that the walk found on disk but the record does not place is refused, so an
        // extra file dropped into a dependency folder stops the load.
        if (file == nullptr) {
            return std::unexpected(BackendPluginError::pack_integrity_failed(
                pack_id, fmt::format("the dependency library '{}' is not listed", relative)));
        }
        if (auto same = check_copy(pack_id, dependency.copy.get(), dependency.path, file->sha256, file->size_bytes);
            !same) {
            return same;
        }
        dependency.sha256 = to_ascii_lower(file->sha256);
    }
    return {};
}

}  // namespace

fs::path VerifiedPack::loadable_path() const { return descriptor_path(plugin_copy.get()); }

std::vector<SealedLibrary> VerifiedPack::dependency_libraries() const {
    std::vector<SealedLibrary> libraries;
    // Passes descriptor numbers while the pack keeps ownership. The digests are empty until
    // check_copies has filled them in.
    for (const auto& d : dependency_copies) libraries.push_back({d.path, d.copy.get(), d.sha256});
    return libraries;
}

void boot_stage_line(std::string_view stage, std::chrono::steady_clock::duration took) {
    // Splits the duration into whole seconds and the remaining nanoseconds: 2,500,000,000 ns
    // becomes 2 and 500,000,000.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    timing_trace_line("server_boot", stage, static_cast<uint64_t>(ns / 1000000000),
                      static_cast<uint32_t>(ns % 1000000000));
}

void set_verified_pack_pause_hook(VerifiedPackPauseHook hook) { g_pause_hook.store(hook); }

void run_verified_pack_pause_hook(const fs::path& plugin_path) {
    // The pointer is read once into a local, so clearing the hook between the test and the call
    // cannot lead to a null call.
    if (auto hook = g_pause_hook.load()) hook(plugin_path);
}

std::expected<std::vector<fs::path>, BackendPluginError> resolve_dependency_dirs(
    std::string_view pack_id, const fs::path& canonical_install_dir, const backend::InstalledBackend& record) {
    auto not_installed = [&](std::string_view detail) {
        return std::unexpected(BackendPluginError::pack_integrity_failed(
            pack_id, backend::BackendActivationError::pack_not_installed(detail).to_string()));
    };
    std::vector<std::string_view> relative;
    for (const auto& f : record.files) {
        // The plugin's own file name is left out, but files placed on its behalf still count.
        if (f.role != catalog::BackendFileRole::Plugin) relative.push_back(f.filename);
        for (const auto& m : f.materialized_files) relative.push_back(m.relative_path);
    }
    std::set<fs::path> dirs;
    for (std::string_view path : relative) {
        if (path.empty()) continue;
        // A bare name such as a.so has an empty parent, which gives the install folder itself. An
        // absolute path replaces the base when joined, and links or ".." are resolved, so the
        // check below sees the real location.
        auto dir = canonical_of(canonical_install_dir / fs::path(path).parent_path());
        if (!dir) return not_installed(dir.error());
        if (!lies_under(*dir, canonical_install_dir)) {
            return not_installed(fmt::format("backend '{}' dependency directory escaped its install directory", pack_id));
        }
        // The set merges files that share a folder and keeps the folders sorted, so the result
        // does not depend on the record's order.
        dirs.insert(*dir);
    }
    return std::vector<fs::path>(dirs.begin(), dirs.end());
}

// No lock call is made: an open descriptor keeps the file itself reachable even if its name is
// later removed or replaced. Results are in the order of `paths`, and prepare_verified_pack relies
// on that when it pairs them by index.
std::expected<std::vector<UniqueFd>, BackendPluginError> lock_verified_files(std::string_view pack_id,
                                                                            const std::vector<fs::path>& paths) {
    std::vector<UniqueFd> locks;
    for (const auto& path : paths) {
        // The paths are canonical, so a link as the last component means the file was swapped
        // after it was resolved; O_NOFOLLOW makes that open fail.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            return std::unexpected(BackendPluginError::pack_integrity_failed(
                pack_id, fmt::format("could not lock verified backend file '{}' for activation: {}", path.string(),
                                     IoError::from_errno(errno).to_string())));
        }
        locks.emplace_back(fd);
    }
    return locks;
}

void export_rocm_tensile_paths(const std::vector<fs::path>& dirs) {
    for (const auto& dir : dirs) {
        // Matches the last two components without regard to case, so lib/rocblas/library sets the
        // rocBLAS variable. The final 1 in setenv replaces a value already in the environment, and
        // if several folders match, the last one wins.
        const std::string name = to_ascii_lower(dir.filename().string());
        const std::string parent = to_ascii_lower(dir.parent_path().filename().string());
        if (name != "library") continue;
        if (parent == "rocblas") ::setenv("ROCBLAS_TENSILE_LIBPATH", dir.c_str(), 1);
        if (parent == "hipblaslt") ::setenv("HIPBLASLT_TENSILE_LIBPATH", dir.c_str(), 1);
    }
}

std::expected<VerifiedPack, BackendPluginError> prepare_verified_pack(std::string_view pack_id,
                                                                      const backend::CatalogBackend& entry,
                                                                      const fs::path& install_dir) {
    using Clock = std::chrono::steady_clock;
    auto failed = [&](std::string detail) {
        return std::unexpected(BackendPluginError::pack_integrity_failed(pack_id, detail));
    };
    auto started = Clock::now();
    auto record = verify_pass(pack_id, entry, install_dir);
    if (!record) return std::unexpected(record.error());
    boot_stage_line("ggml_backend_verify1", Clock::now() - started);

    auto canonical_dir = canonical_of(install_dir);
    if (!canonical_dir) return failed(canonical_dir.error());
    VerifiedPack pack;
    auto plugin = canonical_of(install_dir / record->plugin_filename);
    if (!plugin) return failed(plugin.error());
    // Checked on the resolved path, so a plugin name that is a link to somewhere outside is
    // refused too.
    if (!lies_under(*plugin, *canonical_dir)) {
        return std::unexpected(BackendPluginError::pack_escaped_install_dir(pack_id));
    }
    pack.plugin_path = *plugin;
    auto dirs = resolve_dependency_dirs(pack_id, *canonical_dir, *record);
    if (!dirs) return std::unexpected(dirs.error());
    pack.dependency_dirs = std::move(*dirs);
    if (entry.vendor == backend::BackendVendor::Hip) export_rocm_tensile_paths(pack.dependency_dirs);

    started = Clock::now();
    std::vector<fs::path> libraries{pack.plugin_path};
    for (const auto& dir : pack.dependency_dirs) {
        if (auto walked = collect_dependency_libraries(dir, libraries); !walked) {
            return failed(fmt::format("could not enumerate verified dependency DLLs: {}", walked.error()));
        }
    }
    // Duplicates are expected: the plugin is in the list from the start and may be found again,
    // and a folder nested in another listed one is walked twice. Both sources give canonical,
    // link-free paths, so equal text means the same file.
    std::sort(libraries.begin(), libraries.end());
    libraries.erase(std::unique(libraries.begin(), libraries.end()), libraries.end());
    auto locks = lock_verified_files(pack_id, libraries);
    if (!locks) return std::unexpected(locks.error());
    pack.locks = std::move(*locks);
    for (size_t i = 0; i < libraries.size(); ++i) {
        // Reads through the held descriptor instead of opening the path again, so a file renamed
        // into its place is not what gets copied.
        auto copy = sealed_copy_of(pack.locks[i].get());
        if (!copy) {
            return failed(fmt::format("could not copy the verified {}: {}",
                                      libraries[i] == pack.plugin_path ? "plugin" : "dependency library", copy.error()));
        }
        // Sorting may have moved the plugin away from the front, so it is recognised by path, not
        // by position.
        if (libraries[i] == pack.plugin_path) {
            pack.plugin_copy = std::move(*copy);
        } else {
            pack.dependency_copies.push_back({libraries[i], std::move(*copy), {}});
        }
    }
    boot_stage_line("ggml_backend_lock", Clock::now() - started);

    started = Clock::now();
    // Only success matters here; the copies are compared with the record from the first pass, the
    // one the paths were resolved from.
    if (auto again = verify_pass(pack_id, entry, install_dir); !again) return std::unexpected(again.error());
    if (auto same = check_copies(pack_id, pack, *canonical_dir, *record); !same) return std::unexpected(same.error());
    boot_stage_line("ggml_backend_verify2", Clock::now() - started);
    return pack;
}

}  // namespace vestral::ggml_runtime
