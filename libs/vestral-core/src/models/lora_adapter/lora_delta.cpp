/*
 * Creates the A and B tensors for one target inside a caller's arena. Arena check, dimension
 * checks and both creations run through one FirstFailure, so the caller receives either the pair
 * or an error.
 */
#include "models/lora_adapter/lora_delta.h"

#include "common/first_failure.h"
#include "ggml_runtime/checked_ops/common.h"
#include "ggml_runtime/checked_ops/creation.h"

namespace vestral::lora {

using ggml_runtime::GgmlCpuGraphError;

std::expected<std::pair<ggml_tensor*, ggml_tensor*>, GgmlCpuGraphError> new_lora_delta_tensor_2d(
    ggml_runtime::StaticTensorArena& arena, const LoraTarget& target, const char* a_name, const char* b_name) {
    using namespace ggml_runtime;
    FirstFailure<GgmlCpuGraphError> f;
    f.take(arena_entry_check(arena, "ggml_new_tensor_2d"));
    // Every dimension is checked before A is created, so a refusal leaves the arena unchanged.
    for (uint64_t dim : {target.input_dim, target.rank, target.output_dim}) f.then([&] { return check_caller_dim(dim); });
    // Rank is A's second dimension and B's first: input_dim 512, rank 8 and output_dim 256 give
    // [512, 8] and [8, 256].
    ggml_tensor* a = f.take([&] { return arena_new_tensor_2d_f32(arena, target.input_dim, target.rank, a_name); });
    ggml_tensor* b = f.take([&] { return arena_new_tensor_2d_f32(arena, target.rank, target.output_dim, b_name); });
    return std::move(f).result(std::pair{a, b});
}

}  // namespace vestral::lora
