/*
 * Checks weight tensors and key/value row sizes before handing them to ggml, so that a bad shape
 * comes back as an error value instead of an abort inside the library. The two tensor functions
 * work on weights that already have a backend buffer, and their results share that storage, so the
 * buffer must outlive them. The size functions build on one another: the tensor size multiplies
 * the row size, which first tests the block multiple. The q8_0 quantiser uses the same row size to
 * allocate its output and to confirm what ggml wrote.
 */
#include "ggml_runtime/checked_ops/loaded_weights.h"

#include <fmt/format.h>
#include <ggml-backend.h>

#include <cmath>
#include <limits>

#include "ggml_runtime/checked_ops/creation.h"

namespace vestral::ggml_runtime {

namespace {

constexpr uint64_t kMaxI64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Whatever is neither F32 nor F16 maps to q8_0, here and in kv_element_type_label, so a new
// enumerator needs its own case in both.
ggml_type ggml_type_of(KvElementType t) {
    return t == KvElementType::F32 ? GGML_TYPE_F32 : t == KvElementType::F16 ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
}

// Both fields are needed: fusion compares data addresses and also passes the buffer on to ggml.
bool bound(const ggml_tensor* t) { return t->buffer != nullptr && t->data != nullptr; }

}  // namespace

// Gives the weight a new shape of one to four dimensions over the same bytes. The element count
// must stay equal, so a [64, 6] weight may become [32, 12] or [64, 2, 3], but not [64, 5].
ArenaTensor reshape_loaded_weight(StaticTensorArena& arena, ggml_tensor* weight, std::span<const uint64_t> dims,
                                  const char* name) {
    if (auto c = arena_entry_check(arena, "ggml_reshape_2d(loaded)", {weight}); !c) return std::unexpected(c.error());
    if (dims.empty() || dims.size() > 4) return refuse("loaded tensor reshape supports rank 1 through 4");
    if (!bound(weight)) return refuse("loaded tensor must have a live backend binding before reshape");
    if (!ggml_is_contiguous(weight)) return refuse("loaded tensor reshape requires contiguous storage");
    uint64_t product = 1;
    for (uint64_t d : dims) {
        // A wrapped product could match the real count by accident: 2^33 times 2^33 wraps to 0 in
        // 64 bits.
        if (__builtin_mul_overflow(product, d, &product)) return refuse("loaded tensor reshape target overflows usize");
    }
    int64_t count = ggml_nelements(weight);
    if (count < 0) return refuse("loaded tensor element count exceeds usize boundary");
    if (product != static_cast<uint64_t>(count)) return refuse("loaded tensor reshape target must preserve element count");
    if (!valid_ggml_type_id(weight->type)) return std::unexpected(graph_error::invalid_ggml_type(name, weight->type));
    // Quantised blocks run along the first dimension, so only dims[0] matters. With q8_0 blocks of
    // 32 elements, a row of 64 passes and a row of 48 is refused because it would end in the
    // middle of a block.
    if (dims[0] % static_cast<uint64_t>(ggml_blck_size(weight->type)) != 0) {
        return refuse("loaded tensor reshape row width must align to its quantization block");
    }
    auto ne = ggml_dims_from_sizes(dims);
    if (!ne) return std::unexpected(ne.error());
    const auto& n = *ne;
    ggml_context* ctx = arena.context();
    // The rank was limited to 1 through 4 above, so the last branch is rank 4. ggml's reshape
    // returns a view of the weight, which copies no data.
    ggml_tensor* out = n.size() == 1   ? ggml_reshape_1d(ctx, weight, n[0])
                       : n.size() == 2 ? ggml_reshape_2d(ctx, weight, n[0], n[1])
                       : n.size() == 3 ? ggml_reshape_3d(ctx, weight, n[0], n[1], n[2])
                                       : ggml_reshape_4d(ctx, weight, n[0], n[1], n[2], n[3]);
    if (out == nullptr) return std::unexpected(graph_error::tensor_allocation_failed(name));
    return out;
}

// Joins two matrices that lie back to back into one with the rows of both. There are three
// outcomes: a tensor, nullopt when the pair simply does not fit together, and an error for
// unusable input or a failed step. The order of the arguments counts, since second must start
// where first ends.
std::expected<std::optional<ggml_tensor*>, GgmlCpuGraphError> fuse_adjacent_loaded_tensors(StaticTensorArena& arena,
                                                                                            ggml_tensor* first,
                                                                                            ggml_tensor* second,
                                                                                            const char* name) {
    if (auto c = arena_entry_check(arena, "fuse adjacent loaded tensors", {first, second}); !c) return std::unexpected(c.error());
    if (!bound(first) || !bound(second)) return refuse("adjacent loaded tensor fusion requires live backend bindings");
    if (!ggml_is_contiguous(first) || !ggml_is_contiguous(second)) {
        return refuse("adjacent loaded tensor fusion requires contiguous inputs");
    }
    // Row counts may differ, but type and row width must agree, as the joined matrix has one row
    // stride. Higher dimensions must be 1, because extra planes could not be expressed as more
    // rows.
    if (first->buffer != second->buffer || first->type != second->type || first->ne[0] != second->ne[0] ||
        first->ne[2] != 1 || first->ne[3] != 1 || second->ne[2] != 1 || second->ne[3] != 1) {
        return std::nullopt;
    }
    uintptr_t end;
    if (__builtin_add_overflow(reinterpret_cast<uintptr_t>(first->data), ggml_nbytes(first), &end)) {
        return refuse("adjacent loaded tensor fusion byte range overflowed");
    }
    // For f32 matrices [64, 3] and [64, 5], first takes 768 bytes, so second must start exactly
    // 768 bytes after it. Even a small alignment gap between them gives nullopt.
    if (end != reinterpret_cast<uintptr_t>(second->data)) return std::nullopt;
    if (first->ne[0] < 0) return refuse("adjacent loaded tensor fusion row width exceeds usize");
    if (first->ne[1] < 0) return refuse("adjacent loaded tensor fusion first row count exceeds usize");
    if (second->ne[1] < 0) return refuse("adjacent loaded tensor fusion second row count exceeds usize");
    uint64_t rows;
    if (__builtin_add_overflow(uint64_t(first->ne[1]), uint64_t(second->ne[1]), &rows)) {
        return refuse("adjacent loaded tensor fusion row count overflowed");
    }
    // Comes after the nullopt exits, so a type the backend check refuses is an error only for a
    // pair that could be fused.
    if (arena.direct) {
        if (auto c = check_direct_gpu_mul_mat_type(arena.backend->get(), first->type, name); !c) return std::unexpected(c.error());
    }
    auto fused = arena_new_tensor_2d(arena, first->type, uint64_t(first->ne[0]), rows, name);
    if (!fused) return std::unexpected(fused.error());
    uint64_t combined;
    if (__builtin_add_overflow(uint64_t(ggml_nbytes(first)), uint64_t(ggml_nbytes(second)), &combined)) {
        return refuse("adjacent loaded tensor fusion combined size overflowed");
    }
    // The new tensor must cover exactly the two payloads, or its rows would not line up with the
    // stored ones. In the example above, 8 rows of 256 bytes make 2048, which equals 768 plus
    // 1280.
    if (ggml_nbytes(*fused) != combined) return refuse("adjacent loaded tensor fusion changed the payload byte size");
    // Binds the new tensor to the address of first inside the existing buffer, so no weight data
    // moves.
    if (ggml_backend_tensor_alloc(first->buffer, *fused, first->data) != GGML_STATUS_SUCCESS) {
        return std::unexpected(graph_error::tensor_allocation_failed(name));
    }
    return *fused;
}

const char* kv_element_type_label(KvElementType type) {
    return type == KvElementType::F32 ? "f32" : type == KvElementType::F16 ? "f16" : "q8_0";
}

// Zero is refused separately because 0 modulo the block size is 0 and would pass the test below.
// F32 and F16 have blocks of one element, so any positive head_dim passes; for q8_0, 64 passes and
// 80 fails with a remainder of 16.
std::expected<void, std::string> check_quant_block_multiple(KvElementType type, uint64_t head_dim) {
    const char* label = kv_element_type_label(type);
    if (head_dim == 0) return std::unexpected(fmt::format("kv element type {}: head_dim must be positive", label));
    int64_t block = ggml_blck_size(ggml_type_of(type));
    if (block < 1) return std::unexpected(fmt::format("kv element type {}: ggml block size is unavailable", label));
    if (head_dim % static_cast<uint64_t>(block) != 0) {
        return std::unexpected(fmt::format("kv element type {}: head_dim={} is not divisible by block_size={}", label,
                                           head_dim, block));
    }
    return {};
}

// A head_dim of 64 gives 256 bytes for f32, 128 for f16 and 68 for q8_0, whose blocks hold 32
// elements in 34 bytes.
std::expected<uint64_t, std::string> quantized_row_bytes(KvElementType type, uint64_t head_dim) {
    if (auto c = check_quant_block_multiple(type, head_dim); !c) return std::unexpected(c.error());
    const char* label = kv_element_type_label(type);
    if (head_dim > kMaxI64) return std::unexpected(fmt::format("kv element type {}: head_dim={} does not fit i64", label, head_dim));
    size_t bytes = ggml_row_size(ggml_type_of(type), static_cast<int64_t>(head_dim));
    if (bytes == 0) {
        return std::unexpected(fmt::format("kv element type {}: ggml_row_size(head_dim={}) returned 0", label, head_dim));
    }
    return bytes;
}

std::expected<uint64_t, std::string> quantized_tensor_bytes(KvElementType type, uint64_t head_dim,
                                                            uint64_t max_positions, uint64_t kv_heads) {
    auto row = quantized_row_bytes(type, head_dim);
    if (!row) return row;
    uint64_t plane;
    // The second product runs only if the first one fitted. A q8_0 row of 68 bytes with 100
    // positions and 4 heads gives 6800, then 27200 bytes.
    if (__builtin_mul_overflow(*row, max_positions, &plane) || __builtin_mul_overflow(plane, kv_heads, &plane)) {
        return std::unexpected(fmt::format(
            "kv element type {}: plane byte count overflow (head_dim={}, max_positions={}, kv_heads={})",
            kv_element_type_label(type), head_dim, max_positions, kv_heads));
    }
    return plane;
}

// Expects the rows one after another in values, head_dim floats each, and returns them packed in
// the same order.
std::expected<std::vector<uint8_t>, std::string> quantize_rows_q8_0(KvElementType type, std::span<const float> values,
                                                                   uint64_t head_dim, uint64_t rows) {
    if (type != KvElementType::Q8_0) {
        return std::unexpected(fmt::format("kv element type {}: quantize_rows_from_f32 is only valid for quantized types",
                                           kv_element_type_label(type)));
    }
    if (auto c = check_quant_block_multiple(type, head_dim); !c) return std::unexpected(c.error());
    // No rows gives an empty result without looking at values, though type and head_dim must still
    // be valid.
    if (rows == 0) return std::vector<uint8_t>{};
    uint64_t count;
    if (__builtin_mul_overflow(head_dim, rows, &count)) {
        return std::unexpected(fmt::format("q8_0 quantize element count overflow (head_dim={}, rows={})", head_dim, rows));
    }
    // ggml receives a bare pointer and reads rows times head_dim floats from it, so the length
    // must match exactly.
    if (values.size() != count) {
        return std::unexpected(fmt::format("q8_0 quantize input length mismatch: got {} values, expected {} (head_dim={}, rows={})",
                                           values.size(), count, head_dim, rows));
    }
    // q8_0 scales a whole block by its largest magnitude, so one infinity or NaN would spoil all
    // 32 values that share the block.
    for (float v : values) {
        if (!std::isfinite(v)) return std::unexpected(std::string("q8_0 quantize rejected non-finite values"));
    }
    auto row = quantized_row_bytes(type, head_dim);
    if (!row) return std::unexpected(row.error());
    uint64_t total;
    if (__builtin_mul_overflow(*row, rows, &total)) {
        return std::unexpected(fmt::format("q8_0 quantize byte count overflow (row_nbytes={}, rows={})", *row, rows));
    }
    std::vector<uint8_t> out(total, 0);
    if (head_dim > kMaxI64) return std::unexpected(fmt::format("q8_0 quantize head_dim={} does not fit i64", head_dim));
    if (rows > kMaxI64) return std::unexpected(fmt::format("q8_0 quantize row_count={} does not fit i64", rows));
    size_t written = ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), out.data(), 0, static_cast<int64_t>(rows),
                                         static_cast<int64_t>(head_dim), nullptr);
    if (written != total) {
        return std::unexpected(fmt::format("q8_0 quantize size mismatch: expected {} bytes, got {}", total, written));
    }
    return out;
}

}  // namespace vestral::ggml_runtime
