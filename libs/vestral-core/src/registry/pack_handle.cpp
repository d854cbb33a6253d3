/*
 * Copies pack handles so that the copies share one tensor index and mapping, and answers file
 * identities and resolved paths.
 */
#include "registry/pack_handle.h"

#include <cstdlib>

namespace vestral::registry {

ggml_runtime::RuntimeSource clone_runtime_source(const ggml_runtime::RuntimeSource& source) { return source; }

PackHandle clone_pack_handle(const PackHandle& pack) { return {clone_runtime_source(pack.source), pack.index, pack.mapping}; }

std::optional<ggml_runtime::StrongFileIdentity> runtime_source_file_identity(const ggml_runtime::RuntimeSource& source) {
    if (source.is_snapshot()) return source.identity();
    return source.file_identity();
}

std::filesystem::path canonical_path_or_given(const std::filesystem::path& path) {
    // With a null buffer realpath allocates the result with malloc, so it must be released with
    // free.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return path;
    return std::filesystem::path(resolved.get());
}

}  // namespace vestral::registry
