/*
 * Lists tensors for the writer in order, copying names and dims while `data` only points at each
 * tensor's bytes.
 */
#include "packs/owned_pack_tensor.h"

namespace vestral::ggml_runtime {

std::vector<GgufPackTensor> pack_tensor_views(std::span<const OwnedPackTensor> tensors) {
    std::vector<GgufPackTensor> views;
    views.reserve(tensors.size());
    for (const OwnedPackTensor& t : tensors) views.push_back({t.name, t.dims, t.bytes, t.type});
    return views;
}

}  // namespace vestral::ggml_runtime
