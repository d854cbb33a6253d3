#pragma once
// The pack an executor carries: its runtime source with shared handles of the opened pack's
// tensor index and mapping, and the helpers executors apply to a pack's source and path.
#include <filesystem>
#include <memory>
#include <optional>

#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::registry {

struct PackHandle {
    ggml_runtime::RuntimeSource source;
    std::shared_ptr<const ggml_runtime::GgufTensorIndex> index;
    std::shared_ptr<const ggml_runtime::MappedRegion> mapping;
};

// An independent source: its own path, new shares of the file and mapping. A computed content
// id travels with it; cloning never computes one.
ggml_runtime::RuntimeSource clone_runtime_source(const ggml_runtime::RuntimeSource& source);
PackHandle clone_pack_handle(const PackHandle& pack);

// A source without an open file answers the identity it recorded, even when the file is gone;
// otherwise the open file's identity now, or none.
std::optional<ggml_runtime::StrongFileIdentity> runtime_source_file_identity(const ggml_runtime::RuntimeSource& source);

// The resolved path, or the path as given when it cannot be resolved.
std::filesystem::path canonical_path_or_given(const std::filesystem::path& path);

}  // namespace vestral::registry
