#include "models/lora_adapter/lora_delta.h"

#include "common/first_failure.h"
#include "ggml_runtime/checked_ops/common.h"

namespace vestral::lora {

using ggml_runtime::GgmlCpuGraphError;

std::expected<std::pair<ggml_tensor*, ggml_tensor*>, GgmlCpuGraphError> new_lora_delta_tensor_2d(
    ggml_runtime::StaticTensorArena& arena, const LoraTarget& target, const char* a_name, const char* b_name) {
    using namespace ggml_runtime;
    FirstFailure<GgmlCpuGraphError> f;
    f.take(arena_entry_check(arena, "ggml_new_tensor_2d"));
    // Every dimension is checked before A is created, so a refusal leaves the arena unchanged.
    for (uint64_t dim : {target.input_dim, target.rank, target.output_dim}) f.then([&] { return check_caller_dim(dim); });
    if (!f.ok()) return f.failure();
    const auto input = static_cast<int64_t>(target.input_dim);
    const auto rank = static_cast<int64_t>(target.rank);
    const auto output = static_cast<int64_t>(target.output_dim);
    ggml_tensor* a = ggml_new_tensor_2d(arena.context(), GGML_TYPE_F32, input, rank);
    if (a == nullptr) return std::unexpected(graph_error::tensor_allocation_failed(a_name));
    ggml_tensor* b = ggml_new_tensor_2d(arena.context(), GGML_TYPE_F32, rank, output);
    if (b == nullptr) return std::unexpected(graph_error::tensor_allocation_failed(b_name));
    return std::pair{a, b};
}

}  // namespace vestral::lora
