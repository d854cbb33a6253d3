/*
 * Creates tensors that derive from no other tensor, either in a runner graph or in a static arena.
 * The public functions settle rank and element type, pack the extents into an array and hand them
 * to runner_create or arena_create, which run the entry check, then the extent check, then the
 * ggml call. Failures come back as std::unexpected values, and the two weight functions may first
 * refuse a type the device cannot multiply. Two further helpers upload bytes into an arena tensor
 * and read an on/off switch from the environment.
 */
#include "ggml_runtime/checked_ops/creation.h"

#include <fmt/format.h>
#include <ggml-backend.h>

#include <array>

#include "common/assert.h"
#include "common/env.h"
#include "common/text.h"
#include "ggml_runtime/backend_traits.h"
#include "ggml_runtime/input_upload.h"

namespace vestral::ggml_runtime {

namespace {

// Unused axes stay 1, so {8, 3} becomes ne = {8, 3, 1, 1} with rank 2. The caller must pass at
// most 4 dims, since ne has four slots, and must run check_caller_dims first: the cast to int64_t
// would turn an extent above INT64_MAX negative.
ggml_tensor* new_tensor(ggml_context* ctx, ggml_type type, std::span<const uint64_t> dims) {
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    for (size_t i = 0; i < dims.size(); ++i) ne[i] = static_cast<int64_t>(dims[i]);
    return ggml_new_tensor(ctx, type, static_cast<int>(dims.size()), ne.data());
}

// Indexed by rank; the empty entry 0 only keeps rank n at index n.
constexpr const char* kCreateLabels[] = {"", "ggml_new_tensor_1d", "ggml_new_tensor_2d", "ggml_new_tensor_3d",
                                         "ggml_new_tensor_4d"};

// Needs 1 to 4 dims, because the rank indexes kCreateLabels before anything is tested. `name` goes
// only into the allocation error; the ggml tensor itself is not named here.
CheckedTensor runner_create(RunnerGraph& graph, ggml_type type, std::span<const uint64_t> dims, const char* name) {
    if (auto c = entry_checks(graph, kCreateLabels[dims.size()]); !c) return std::unexpected(c.error());
    if (auto c = check_caller_dims(dims); !c) return std::unexpected(c.error());
    ggml_tensor* t = new_tensor(graph.context, type, dims);
    if (t == nullptr) return std::unexpected(graph_error::tensor_allocation_failed(name));
    return TensorHandle{t, graph.context};
}

// Arena counterpart of runner_create, with the same rank precondition and the same order of
// checks. It returns a bare pointer into arena.context(), so the tensor lasts no longer than that
// context.
ArenaTensor arena_create(StaticTensorArena& arena, ggml_type type, std::span<const uint64_t> dims, const char* name) {
    if (auto c = arena_entry_check(arena, kCreateLabels[dims.size()]); !c) return std::unexpected(c.error());
    if (auto c = check_caller_dims(dims); !c) return std::unexpected(c.error());
    ggml_tensor* t = new_tensor(arena.context(), type, dims);
    if (t == nullptr) return std::unexpected(graph_error::tensor_allocation_failed(name));
    return t;
}

// The span points into the array and must not outlive it. Callers pass a temporary, which lives
// until the end of the full expression and so through the whole create call.
template <size_t N>
std::span<const uint64_t> dims_of(const std::array<uint64_t, N>& a) {
    return std::span<const uint64_t>(a.data(), N);
}

}  // namespace

// A backend without a device passes, as there is nothing to ask about support.
Checked check_direct_gpu_mul_mat_type(ggml_backend_t backend, ggml_type type, const char* name) {
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    if (device == nullptr) return {};
    if (device_supports_mul_mat_type(device, type)) return {};
    // The id is validated before ggml_type_name sees it. An id that fails, or a type without a
    // name, is printed as a number: 999 gives "unknown-ggml-type-999".
    std::string type_name = valid_ggml_type_id(type) && ggml_type_name(type) ? ggml_type_name(type)
                                                                             : fmt::format("unknown-ggml-type-{}", static_cast<int>(type));
    return std::unexpected(graph_error::loaded_weight_context_failed(fmt::format(
        "direct GPU backend cannot mul_mat tensor '{}' with ggml type {}; disable this model stage's GPU lane or use a "
        "supported quantization",
        name, type_name)));
}

// A rank outside 1 to 4 is treated as a programming error and asserted, whereas arena_new_tensor
// returns an error for it.
CheckedTensor runner_new_tensor(RunnerGraph& g, ggml_type type, std::span<const uint64_t> dims, const char* name) {
    VESTRAL_ASSERT(!dims.empty() && dims.size() <= 4, "a runner tensor has 1 to 4 dims");
    return runner_create(g, type, dims, name);
}
CheckedTensor runner_new_tensor_1d(RunnerGraph& g, uint64_t ne0, const char* name) {
    return runner_create(g, GGML_TYPE_F32, dims_of(std::array{ne0}), name);
}
CheckedTensor runner_new_tensor_1d_i32(RunnerGraph& g, uint64_t ne0, const char* name) {
    return runner_create(g, GGML_TYPE_I32, dims_of(std::array{ne0}), name);
}
CheckedTensor runner_new_tensor_2d_f16(RunnerGraph& g, uint64_t ne0, uint64_t ne1, const char* name) {
    return runner_create(g, GGML_TYPE_F16, dims_of(std::array{ne0, ne1}), name);
}
CheckedTensor runner_new_tensor_2d_f32(RunnerGraph& g, uint64_t ne0, uint64_t ne1, const char* name) {
    return runner_create(g, GGML_TYPE_F32, dims_of(std::array{ne0, ne1}), name);
}
CheckedTensor runner_new_tensor_3d_f16(RunnerGraph& g, uint64_t ne0, uint64_t ne1, uint64_t ne2, const char* name) {
    return runner_create(g, GGML_TYPE_F16, dims_of(std::array{ne0, ne1, ne2}), name);
}
CheckedTensor runner_new_tensor_3d_f32(RunnerGraph& g, uint64_t ne0, uint64_t ne1, uint64_t ne2, const char* name) {
    return runner_create(g, GGML_TYPE_F32, dims_of(std::array{ne0, ne1, ne2}), name);
}
CheckedTensor runner_new_tensor_4d(RunnerGraph& g, ggml_type type, uint64_t ne0, uint64_t ne1, uint64_t ne2,
                                   uint64_t ne3, const char* name) {
    return runner_create(g, type, dims_of(std::array{ne0, ne1, ne2, ne3}), name);
}

CheckedTensor checked_new_weight_tensor_2d(RunnerGraph& g, uint64_t ne0, uint64_t ne1, ggml_type type,
                                           const char* name) {
    // The type is tested against the backend's device only when the graph has no scheduler. The
    // test runs before runner_create, so a refused type adds no tensor to the graph context.
    if (!g.scheduler) {
        if (auto c = check_direct_gpu_mul_mat_type(g.backend->get(), type, name); !c) return std::unexpected(c.error());
    }
    return runner_create(g, type, dims_of(std::array{ne0, ne1}), name);
}

ArenaTensor arena_new_tensor_1d_f32(StaticTensorArena& a, uint64_t ne0, const char* name) {
    return arena_create(a, GGML_TYPE_F32, dims_of(std::array{ne0}), name);
}
ArenaTensor arena_new_tensor_2d_f32(StaticTensorArena& a, uint64_t ne0, uint64_t ne1, const char* name) {
    return arena_create(a, GGML_TYPE_F32, dims_of(std::array{ne0, ne1}), name);
}
ArenaTensor arena_new_tensor_3d_f16(StaticTensorArena& a, uint64_t ne0, uint64_t ne1, uint64_t ne2, const char* name) {
    return arena_create(a, GGML_TYPE_F16, dims_of(std::array{ne0, ne1, ne2}), name);
}
ArenaTensor arena_new_tensor_4d_f16(StaticTensorArena& a, uint64_t ne0, uint64_t ne1, uint64_t ne2, uint64_t ne3,
                                    const char* name) {
    return arena_create(a, GGML_TYPE_F16, dims_of(std::array{ne0, ne1, ne2, ne3}), name);
}
// Without a type argument the tensor is f32. The overload that takes a ggml_type has one more
// parameter, so the argument count picks between them.
ArenaTensor arena_new_tensor_4d(StaticTensorArena& a, uint64_t ne0, uint64_t ne1, uint64_t ne2, uint64_t ne3,
                                const char* name) {
    return arena_create(a, GGML_TYPE_F32, dims_of(std::array{ne0, ne1, ne2, ne3}), name);
}
ArenaTensor arena_new_tensor_2d(StaticTensorArena& a, ggml_type type, uint64_t ne0, uint64_t ne1, const char* name) {
    return arena_create(a, type, dims_of(std::array{ne0, ne1}), name);
}
ArenaTensor arena_new_tensor_4d(StaticTensorArena& a, ggml_type type, uint64_t ne0, uint64_t ne1, uint64_t ne2,
                                uint64_t ne3, const char* name) {
    return arena_create(a, type, dims_of(std::array{ne0, ne1, ne2, ne3}), name);
}
ArenaTensor arena_new_tensor_3d(StaticTensorArena& a, ggml_type type, uint64_t ne0, uint64_t ne1, uint64_t ne2,
                                const char* name) {
    return arena_create(a, type, dims_of(std::array{ne0, ne1, ne2}), name);
}
ArenaTensor arena_new_tensor(StaticTensorArena& a, ggml_type type, std::span<const uint64_t> dims, const char* name) {
    // Must come before arena_create, which would index kCreateLabels with the rank.
    if (dims.empty() || dims.size() > 4) return std::unexpected(graph_error::simple(GraphErrorKind::UnsupportedInput));
    return arena_create(a, type, dims, name);
}
ArenaTensor arena_new_weight_tensor_2d(StaticTensorArena& a, uint64_t ne0, uint64_t ne1, ggml_type type,
                                       const char* name) {
    // Same rule as checked_new_weight_tensor_2d, but here the arena's `direct` flag decides
    // whether the device is asked.
    if (a.direct) {
        if (auto c = check_direct_gpu_mul_mat_type(a.backend->get(), type, name); !c) return std::unexpected(c.error());
    }
    return arena_create(a, type, dims_of(std::array{ne0, ne1}), name);
}

// Rank 3 is accepted, and rank 4 only when allow_rank4 is set. Any other rank is not an error: it
// yields ArenaUnsupported with a copy of the dims, so the caller can tell "wrong rank" from
// "creation failed".
ArenaTensorOutcome arena_new_tensor_nd_f16(StaticTensorArena& arena, std::span<const uint64_t> dims, const char* name,
                                           bool allow_rank4) {
    if (dims.size() == 3 || (dims.size() == 4 && allow_rank4)) {
        auto t = arena_create(arena, GGML_TYPE_F16, dims, name);
        if (!t) return std::unexpected(t.error());
        return *t;
    }
    return ArenaUnsupported{{dims.begin(), dims.end()}};
}

ArenaTensorOutcome arena_new_tensor_nd_f32(StaticTensorArena& arena, std::span<const uint64_t> dims,
                                           uint64_t element_count, const char* name, bool allow_rank4) {
    // Holds an error only until one of the creating branches overwrites it.
    ArenaTensor t = std::unexpected(graph_error::simple(GraphErrorKind::UnsupportedInput));
    // Ranks 0 and 1 both become a 1-D tensor sized by element_count, and dims is not read. A
    // scalar with empty dims and an element_count of 1 thus gets ne0 = 1, where passing the empty
    // dims on would break arena_create's rank precondition.
    if (dims.size() <= 1) {
        t = arena_create(arena, GGML_TYPE_F32, dims_of(std::array{element_count}), name);
    } else if (dims.size() <= 3 || (dims.size() == 4 && allow_rank4)) {
        t = arena_create(arena, GGML_TYPE_F32, dims, name);
    } else {
        return ArenaUnsupported{{dims.begin(), dims.end()}};
    }
    if (!t) return std::unexpected(t.error());
    return *t;
}

Checked upload_static_arena_tensor(StaticTensorArena& arena, ggml_tensor* tensor, std::span<const uint8_t> bytes,
                                   const char* name) {
    // The operand check runs first, so a refused tensor does not trigger the arena's allocation.
    // The upload must come last because it writes into the storage that the allocation provides.
    if (auto c = require_operands({tensor}); !c) return c;
    if (auto a = allocate_static_arena_tensor(arena); !a) return a;
    return upload_arena_tensor_bytes(tensor, bytes.data(), 0, bytes.size(), name, false);
}

bool read_env_flag_trimmed(const char* name) {
    auto value = env_var(name);
    // A value that is not valid UTF-8 counts as off, like an unset one.
    if (!value || !is_valid_utf8(*value)) return false;
    const char* ws = " \t\r\n\v\f";
    size_t b = value->find_first_not_of(ws);
    if (b == std::string::npos) return false;
    // The text runs from the first to the last non-blank character, so " False\n" is read as
    // "False" and is off. Any other text, such as "no" or "off", switches the flag on.
    std::string text = value->substr(b, value->find_last_not_of(ws) - b + 1);
    return !(text == "0" || equals_ignore_ascii_case(text, "false"));
}

}  // namespace vestral::ggml_runtime
