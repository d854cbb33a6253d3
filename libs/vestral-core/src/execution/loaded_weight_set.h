#pragma once
// A pack's weights as live tensors on a runner's backend: the context adopted from the bounded
// skeleton parse ("ggml.loaded-weight-context"), the admitted backend buffer holding every tensor
// and a name-to-tensor map. A device that can wrap host memory gets the pack's mapping imported
// as one buffer (nothing copied); otherwise, or when the import is refused, the tensors are made
// resident in a "pack-weight-buffer" and uploaded. A set belongs to the thread that loaded it,
// which remembers it weakly per execution scope so a second load returns the same set.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "execution/weight_residency.h"
#include "ggml_runtime/cpu_graph.h"
#include "memory_admission/mapping_envelope.h"
#include "memory_admission/native_allocation.h"
#include "packs/runtime_source.h"

namespace vestral::ggml_runtime {

// The domain and size of the buffer holding a weight set: the device of its first reserved
// domain, or system memory.
std::unique_ptr<execution::WeightResidency> residency_of(const ContextBufferAllocation& storage);

class LoadedWeightSet {
public:
    LoadedWeightSet(LabelledGgmlContext context, std::shared_ptr<const MappedRegion> mapping,
                    std::shared_ptr<memory_admission::WeightMapping> booked_mapping,
                    std::unique_ptr<ContextBufferAllocation> storage, bool resident,
                    std::map<std::string, ggml_tensor*, std::less<>> tensors)
        : tensors_(std::move(tensors)),
          context_(std::move(context)),
          mapping_(std::move(mapping)),
          booked_mapping_(std::move(booked_mapping)),
          storage_(std::move(storage)),
          resident_(resident),
          residency_(residency_of(*storage_)) {
        execution::register_pack_weight_residency(*residency_);
    }

    const LabelledGgmlContext& context() const { return context_; }
    const std::map<std::string, ggml_tensor*, std::less<>>& tensors() const { return tensors_; }
    ggml_tensor* find(std::string_view name) const;
    // True when the tensors were copied into backend memory, false when they live in the mapping.
    bool resident() const { return resident_; }
    const ContextBufferAllocation& storage() const { return *storage_; }
    // The ledger's booking of an imported mapping; none for resident tensors.
    const std::shared_ptr<memory_admission::WeightMapping>& booked_mapping() const { return booked_mapping_; }
    const execution::WeightResidency& residency() const { return *residency_; }

private:
    // Dropped in reverse order: the buffer first, then the ledger's booking of the mapping and the
    // mapping an import points into, then the context (freed and logged), then the map.
    std::map<std::string, ggml_tensor*, std::less<>> tensors_;
    LabelledGgmlContext context_;
    std::shared_ptr<const MappedRegion> mapping_;
    std::shared_ptr<memory_admission::WeightMapping> booked_mapping_;
    std::unique_ptr<ContextBufferAllocation> storage_;
    bool resident_;
    // Where the weights live, as the lease ledger was told; ends before the buffer is freed.
    std::unique_ptr<execution::WeightResidency> residency_;
    std::thread::id owner_ = std::this_thread::get_id();
};

std::expected<std::shared_ptr<const LoadedWeightSet>, GgmlCpuGraphError> load_gguf_weights_to_backend(
    const GgmlGraphRunner& runner, const RuntimeSource& source);

// Refuses a context whose 2-D weights of the probed types the direct GPU device cannot multiply.
std::expected<void, GgmlCpuGraphError> check_direct_gpu_weight_types(ggml_context* context, ggml_backend_t backend,
                                                                     std::string_view path);

}  // namespace vestral::ggml_runtime
