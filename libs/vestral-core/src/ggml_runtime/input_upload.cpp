/*
 * Copies host values into ggml tensors by two routes, one for a graph's step inputs and one for
 * the tensors of a static arena. On both routes the typed uploads check the tensor, have its
 * storage allocated, turn the element count into bytes and hand over to a byte-level function.
 * That function tests the range and contiguity before write_bytes touches memory. A step input may
 * be shorter than its tensor, while a whole-tensor arena upload must match its size exactly. The
 * first failed check ends the call and its error is returned.
 */
#include "ggml_runtime/input_upload.h"

#include <ggml-backend.h>

#include <cstring>
#include <limits>
#include <vector>

#include "ggml_runtime/graph_compute.h"

namespace vestral::ggml_runtime {

namespace {

// Host memory gets one copy; device memory goes through ggml.
UploadResult write_bytes(ggml_tensor* tensor, const void* data, uint64_t offset, uint64_t length) {
    // A tensor without a buffer, or with no data pointer, takes the ggml call below, so memcpy
    // never gets a null destination.
    if (tensor->buffer != nullptr && ggml_backend_buffer_is_host(tensor->buffer) && ggml_get_data(tensor) != nullptr) {
        std::memcpy(static_cast<uint8_t*>(ggml_get_data(tensor)) + offset, data, length);
        return {};
    }
    return map_ggml_status(ggml_backend_tensor_set(tensor, data, offset, length));
}

// Turns an element count into bytes, so 1000 values of width 4 give 4000. A product that wraps 64
// bits is refused, because the wrapped, smaller number could pass the later range checks.
std::expected<uint64_t, GgmlCpuGraphError> byte_width(size_t count, uint64_t width) {
    uint64_t bytes;
    if (__builtin_mul_overflow(static_cast<uint64_t>(count), width, &bytes)) {
        return std::unexpected(graph_error::unsupported("tensor byte width overflow"));
    }
    return bytes;
}

// Writes from byte 0 and relies on upload_tensor_bytes for the range check, which sets only an
// upper limit. Three floats (12 bytes) into a 16-byte tensor are accepted and the last 4 bytes
// keep their old content.
UploadResult step_upload(RunnerGraph& graph, ggml_tensor* tensor, const void* data, size_t count, uint64_t width,
                         const char* name) {
    auto bytes = byte_width(count, width);
    if (!bytes) return std::unexpected(bytes.error());
    return upload_tensor_bytes(graph, tensor, data, 0, *bytes, name);
}

// Allocation comes first because the byte-level write needs the tensor's storage. `offset` is in
// bytes here, whatever the element width, and `partial` lifts the exact-size rule for writes at
// offset 0.
UploadResult arena_upload(StaticTensorArena& arena, ggml_tensor* tensor, const void* data, size_t count,
                          uint64_t width, uint64_t offset, const char* name, bool partial) {
    if (auto a = allocate_static_arena_tensor(arena); !a) return a;
    auto bytes = byte_width(count, width);
    if (!bytes) return std::unexpected(bytes.error());
    return upload_arena_tensor_bytes(tensor, data, offset, *bytes, name, partial);
}

}  // namespace

// Unlike the typed uploads, this one does not allocate, so the tensor's storage must exist before
// the call.
UploadResult upload_tensor_bytes(RunnerGraph& graph, ggml_tensor* tensor, const void* data, uint64_t offset,
                                 uint64_t length, const char* name) {
    if (auto c = require_operands({tensor}); !c) return c;
    uint64_t end;
    // The sum is checked for wrapping first; otherwise a huge offset could give a small `end` and
    // pass the size test.
    if (__builtin_add_overflow(offset, length, &end)) return std::unexpected(graph_error::unsupported("tensor byte range overflow"));
    // For a 16-byte tensor, offset 8 with length 8 ends at 16 and fits, while length 12 ends at 20
    // and is refused.
    if (end > ggml_nbytes(tensor)) {
        return std::unexpected(graph_error::tensor_byte_range_out_of_bounds(name, offset, length, ggml_nbytes(tensor)));
    }
    // One flat copy matches the tensor's elements only when they lie without gaps or reordering.
    if (!ggml_is_contiguous(tensor)) return std::unexpected(graph_error::unsupported("operation requires contiguous input tensor"));
    // The ledger entry is made before the write, but the upload generation moves on only after the
    // write succeeds. A failed write therefore leaves an entry and the old generation.
    if (graph.lifecycle) graph.lifecycle->record(LedgerTag::UploadRegistered, reinterpret_cast<uintptr_t>(tensor));
    if (auto w = write_bytes(tensor, data, offset, length); !w) return w;
    if (graph.lifecycle) graph.lifecycle->upload_generation = next_lifecycle_value();
    return {};
}

UploadResult upload_f32_input(RunnerGraph& graph, ggml_tensor* tensor, std::span<const float> values, const char* name) {
    if (auto c = require_operands({tensor}); !c) return c;
    if (auto a = allocate_step_buffer_tensors(graph); !a) return a;
    return step_upload(graph, tensor, values.data(), values.size(), 4, name);
}

UploadResult upload_i32_input(RunnerGraph& graph, ggml_tensor* tensor, std::span<const int32_t> values,
                              const char* name) {
    if (auto c = require_operands({tensor}); !c) return c;
    if (auto a = allocate_step_buffer_tensors(graph); !a) return a;
    // Matching byte widths are not enough here, since an f32 tensor also has 4-byte elements and
    // would take the integers as float bit patterns.
    if (tensor->type != GGML_TYPE_I32) return std::unexpected(graph_error::unsupported("tensor upload expects i32 tensor element type"));
    return step_upload(graph, tensor, values.data(), values.size(), 4, name);
}

UploadResult upload_f16_input(RunnerGraph& graph, ggml_tensor* tensor, std::span<const uint16_t> values,
                              const char* name) {
    if (auto c = require_operands({tensor}); !c) return c;
    if (auto a = allocate_step_buffer_tensors(graph); !a) return a;
    return step_upload(graph, tensor, values.data(), values.size(), 2, name);
}

UploadResult upload_input_bytes(RunnerGraph& graph, ggml_tensor* tensor, std::span<const uint8_t> bytes,
                                const char* name) {
    if (auto c = require_operands({tensor}); !c) return c;
    if (auto a = allocate_step_buffer_tensors(graph); !a) return a;
    return upload_tensor_bytes(graph, tensor, bytes.data(), 0, bytes.size(), name);
}

// Needs allocated storage, which arena_upload sees to for the typed uploads.
UploadResult upload_arena_tensor_bytes(ggml_tensor* tensor, const void* data, uint64_t offset, uint64_t length,
                                       const char* name, bool partial) {
    if (auto c = require_operands({tensor}); !c) return c;
    uint64_t end;
    if (__builtin_add_overflow(offset, length, &end)) return std::unexpected(graph_error::unsupported("tensor byte range overflow"));
    // For a 16-byte tensor, 12 bytes at offset 0 are refused unless `partial` is set, in which
    // case the first 12 are written. At any other offset the exact-size test is skipped and only
    // the upper bound below applies.
    if (offset == 0 && !partial && length != ggml_nbytes(tensor)) {
        return std::unexpected(graph_error::input_byte_width_mismatch(name, length, ggml_nbytes(tensor)));
    }
    if (end > ggml_nbytes(tensor)) {
        return std::unexpected(graph_error::tensor_byte_range_out_of_bounds(name, offset, length, ggml_nbytes(tensor)));
    }
    if (!ggml_is_contiguous(tensor)) return std::unexpected(graph_error::upload_requires_contiguous(name));
    return write_bytes(tensor, data, offset, length);
}

UploadResult upload_static_f32(StaticTensorArena& arena, ggml_tensor* tensor, std::span<const float> values,
                               const char* name) {
    if (auto c = require_operands({tensor}); !c) return c;
    return arena_upload(arena, tensor, values.data(), values.size(), 4, 0, name, false);
}

UploadResult upload_static_f16(StaticTensorArena& arena, ggml_tensor* tensor, std::span<const uint16_t> values,
                               const char* name) {
    if (auto c = require_operands({tensor}); !c) return c;
    return arena_upload(arena, tensor, values.data(), values.size(), 2, 0, name, false);
}

// Converts into a temporary row of the same element count, so the tensor must hold 2 bytes per
// value: 8 floats need a 16-byte tensor. The row lives until the nested upload has returned.
UploadResult upload_static_f32_as_f16(StaticTensorArena& arena, ggml_tensor* tensor, std::span<const float> values,
                                      const char* name) {
    if (auto c = require_operands({tensor}); !c) return c;
    std::vector<uint16_t> halves(values.size());
    ggml_fp32_to_fp16_row(values.data(), halves.data(), static_cast<int64_t>(values.size()));
    return upload_static_f16(arena, tensor, halves, name);
}

// Passes `partial` as true, so a short write is accepted even at offset 0.
UploadResult upload_static_bytes(StaticTensorArena& arena, ggml_tensor* tensor, std::span<const uint8_t> bytes,
                                 uint64_t offset, const char* name) {
    if (auto c = require_operands({tensor}); !c) return c;
    return arena_upload(arena, tensor, bytes.data(), bytes.size(), 1, offset, name, true);
}

// `element_offset` counts 16-bit elements, so 3 means byte 6.
UploadResult upload_static_at_offset(StaticTensorArena& arena, ggml_tensor* tensor, std::span<const uint16_t> values,
                                     uint64_t element_offset, const char* name) {
    if (auto c = require_operands({tensor}); !c) return c;
    if (auto a = allocate_static_arena_tensor(arena); !a) return a;
    // This limit keeps the doubling below from wrapping: the largest accepted value, 2^63 - 1,
    // doubles to 2^64 - 2, which still fits in 64 bits.
    if (element_offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::unexpected(graph_error::unsupported("tensor byte offset overflow"));
    }
    return arena_upload(arena, tensor, values.data(), values.size(), 2, element_offset * 2, name, true);
}

// The byte count comes from the payload and is returned only if the upload succeeded, so three
// floats report 12.
std::expected<uint64_t, GgmlCpuGraphError> upload_static_payload(StaticTensorArena& arena, ggml_tensor* tensor,
                                                                 const StaticPayload& payload, const char* name) {
    UploadResult ok;
    uint64_t bytes = 0;
    if (const auto* f = std::get_if<std::vector<float>>(&payload)) {
        ok = upload_static_f32(arena, tensor, *f, name), bytes = 4 * f->size();
    } else if (const auto* h = std::get_if<std::vector<uint16_t>>(&payload)) {
        ok = upload_static_f16(arena, tensor, *h, name), bytes = 2 * h->size();
    } else {
        // The shared pointer is dereferenced without a test, so a raw payload must hold a non-null
        // one.
        const auto& raw = *std::get<std::shared_ptr<const std::vector<uint8_t>>>(payload);
        ok = upload_static_bytes(arena, tensor, raw, 0, name), bytes = raw.size();
    }
    if (!ok) return std::unexpected(ok.error());
    return bytes;
}

}  // namespace vestral::ggml_runtime
