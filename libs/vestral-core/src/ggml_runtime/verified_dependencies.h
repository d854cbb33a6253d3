#pragma once
// Loading an accelerator pack's own libraries from their sealed verified copies before its plugin.
// The dynamic linker binds a needed name to an object already loaded under that SONAME, so loading
// the copies first makes the plugin's needs resolve to the verified bytes, not to whatever the
// search path (system folders, LD_LIBRARY_PATH, the plugin's run path) would find.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend_plugin_error.h"
#include "common/unique_fd.h"

namespace vestral::ggml_runtime {

// One dependency library of a verified pack.
struct SealedLibrary {
    std::filesystem::path source;  // the verified file, named in errors
    int copy = -1;                 // descriptor of its sealed copy, held by the caller
    std::string sha256;            // the digest the copy was checked against, lower case
};

// The SONAME (empty when there is none) and the DT_NEEDED names of an ELF shared object.
struct LinkNames {
    std::string soname;
    std::vector<std::string> needed;
};
std::expected<LinkNames, std::string> read_link_names(int fd);

struct DependencyNode {
    LinkNames names;
    std::string file_name;
    std::string sha256;
};

// Indices into `libraries` of those the plugin needs, directly or through another, one per SONAME,
// each after the pack libraries it needs. Refused: two
// libraries of one SONAME but different bytes, libraries needing each other in a cycle, and a need
// naming a file the pack ships that no library provides under that SONAME (the linker would search
// for it elsewhere).
std::expected<std::vector<size_t>, std::string> dependency_load_order(const LinkNames& plugin,
                                                                      const std::vector<DependencyNode>& libraries);

// The dependency libraries loaded for one plugin load. Dropping them once the plugin is loaded
// leaves loaded those the plugin needs; on a failed load it unloads them again.
class LoadedDependencies {
public:
    LoadedDependencies() = default;
    LoadedDependencies(LoadedDependencies&& other) noexcept : handles_(std::move(other.handles_)) {}
    LoadedDependencies& operator=(LoadedDependencies&&) = delete;
    ~LoadedDependencies();
    void add(void* handle) { handles_.push_back(handle); }

private:
    std::vector<void*> handles_;
};

// Loads the libraries the plugin needs in dependency order, each from its sealed copy. A SONAME
// already loaded counts as this library only when an earlier load put exactly these verified bytes there.
std::expected<LoadedDependencies, backend::BackendPluginError> load_verified_dependencies(
    std::string_view pack_id, const std::filesystem::path& plugin, const std::vector<SealedLibrary>& libraries);

// The same open file at a descriptor whose /proc/self/fd path names no loaded object: the linker
// takes a path it has loaded before for that object, and descriptor numbers are reused.
std::expected<UniqueFd, std::string> at_unloaded_name(UniqueFd fd);

// "/proc/self/fd/N" for a descriptor.
std::filesystem::path descriptor_path(int fd);

}  // namespace vestral::ggml_runtime
