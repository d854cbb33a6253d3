#pragma once
// A pack's weights as live tensors on a runner's backend: the context adopted from the bounded
// skeleton parse ("ggml.loaded-weight-context"), one backend buffer holding every tensor, each
// tensor's bytes uploaded from the mapping, and a name-to-tensor map. Host import and the
// per-thread cache of loaded sets come with native memory admission and the execution scope;
// without them every load takes the resident path.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ggml_runtime/cpu_graph.h"
#include "packs/runtime_source.h"

namespace vestral::ggml_runtime {

class LoadedWeightSet {
public:
    LoadedWeightSet(LabelledGgmlContext context, std::unique_ptr<ContextBufferAllocation> storage,
                    std::map<std::string, ggml_tensor*, std::less<>> tensors)
        : tensors_(std::move(tensors)), context_(std::move(context)), storage_(std::move(storage)) {}

    const LabelledGgmlContext& context() const { return context_; }
    const std::map<std::string, ggml_tensor*, std::less<>>& tensors() const { return tensors_; }
    ggml_tensor* find(std::string_view name) const;

private:
    // Dropped in reverse order: the buffer first, then the context (freed and logged), then the map.
    std::map<std::string, ggml_tensor*, std::less<>> tensors_;
    LabelledGgmlContext context_;
    std::unique_ptr<ContextBufferAllocation> storage_;
};

std::expected<std::shared_ptr<const LoadedWeightSet>, GgmlCpuGraphError> load_gguf_weights_to_backend(
    const GgmlGraphRunner& runner, const RuntimeSource& source);

// Refuses a context whose 2-D weights of the probed types the direct GPU device cannot multiply.
std::expected<void, GgmlCpuGraphError> check_direct_gpu_weight_types(ggml_context* context, ggml_backend_t backend,
                                                                     std::string_view path);

}  // namespace vestral::ggml_runtime
