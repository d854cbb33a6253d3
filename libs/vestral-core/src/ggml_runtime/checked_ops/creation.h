#pragma once
// New (non-derived) tensors of runner graphs and static tensor arenas.
#include <string>
#include <variant>

#include "ggml_runtime/checked_ops/common.h"

namespace vestral::ggml_runtime {

// A tensor of 1 to 4 dims; each of the functions below is this one at its rank and type.
CheckedTensor runner_new_tensor(RunnerGraph& graph, ggml_type type, std::span<const uint64_t> dims, const char* name);
CheckedTensor runner_new_tensor_1d(RunnerGraph& graph, uint64_t ne0, const char* name);
CheckedTensor runner_new_tensor_1d_i32(RunnerGraph& graph, uint64_t ne0, const char* name);
CheckedTensor runner_new_tensor_2d_f16(RunnerGraph& graph, uint64_t ne0, uint64_t ne1, const char* name);
CheckedTensor runner_new_tensor_2d_f32(RunnerGraph& graph, uint64_t ne0, uint64_t ne1, const char* name);
CheckedTensor runner_new_tensor_3d_f16(RunnerGraph& graph, uint64_t ne0, uint64_t ne1, uint64_t ne2, const char* name);
CheckedTensor runner_new_tensor_3d_f32(RunnerGraph& graph, uint64_t ne0, uint64_t ne1, uint64_t ne2, const char* name);
CheckedTensor runner_new_tensor_4d(RunnerGraph& graph, ggml_type type, uint64_t ne0, uint64_t ne1, uint64_t ne2,
                                   uint64_t ne3, const char* name);
CheckedTensor checked_new_weight_tensor_2d(RunnerGraph& graph, uint64_t ne0, uint64_t ne1, ggml_type type,
                                           const char* name);

ArenaTensor arena_new_tensor_1d_f32(StaticTensorArena& arena, uint64_t ne0, const char* name);
ArenaTensor arena_new_tensor_2d_f32(StaticTensorArena& arena, uint64_t ne0, uint64_t ne1, const char* name);
ArenaTensor arena_new_tensor_3d_f16(StaticTensorArena& arena, uint64_t ne0, uint64_t ne1, uint64_t ne2,
                                    const char* name);
ArenaTensor arena_new_tensor_4d_f16(StaticTensorArena& arena, uint64_t ne0, uint64_t ne1, uint64_t ne2, uint64_t ne3,
                                    const char* name);
ArenaTensor arena_new_tensor_4d(StaticTensorArena& arena, uint64_t ne0, uint64_t ne1, uint64_t ne2, uint64_t ne3,
                                const char* name);
ArenaTensor arena_new_tensor_2d(StaticTensorArena& arena, ggml_type type, uint64_t ne0, uint64_t ne1, const char* name);
ArenaTensor arena_new_tensor_4d(StaticTensorArena& arena, ggml_type type, uint64_t ne0, uint64_t ne1, uint64_t ne2,
                                uint64_t ne3, const char* name);
ArenaTensor arena_new_tensor_3d(StaticTensorArena& arena, ggml_type type, uint64_t ne0, uint64_t ne1, uint64_t ne2,
                                const char* name);
ArenaTensor arena_new_weight_tensor_2d(StaticTensorArena& arena, uint64_t ne0, uint64_t ne1, ggml_type type,
                                       const char* name);
// A tensor of rank 1 to 4 (`dims` ne0 first); another rank is unsupported input.
ArenaTensor arena_new_tensor(StaticTensorArena& arena, ggml_type type, std::span<const uint64_t> dims, const char* name);

// Created, Unsupported (the requested dims, for a rank the helper does not create) or an error.
struct ArenaUnsupported {
    std::vector<uint64_t> dims;
};
using ArenaTensorOutcome = std::expected<std::variant<ggml_tensor*, ArenaUnsupported>, GgmlCpuGraphError>;
ArenaTensorOutcome arena_new_tensor_nd_f16(StaticTensorArena& arena, std::span<const uint64_t> dims, const char* name,
                                           bool allow_rank4);
ArenaTensorOutcome arena_new_tensor_nd_f32(StaticTensorArena& arena, std::span<const uint64_t> dims,
                                           uint64_t element_count, const char* name, bool allow_rank4);

// Whole-tensor upload into an arena, allocating the arena's storage first.
Checked upload_static_arena_tensor(StaticTensorArena& arena, ggml_tensor* tensor, std::span<const uint8_t> bytes,
                                   const char* name);

// A boolean switch: unset, empty, "0" or "false" (any case, trimmed) are off.
bool read_env_flag_trimmed(const char* name);

// Refuses a weight type the backend's device cannot multiply.
Checked check_direct_gpu_mul_mat_type(ggml_backend_t backend, ggml_type type, const char* name);

}  // namespace vestral::ggml_runtime
