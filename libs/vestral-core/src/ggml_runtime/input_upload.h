#pragma once
// Host data into tensors: per-step inputs into a runner graph's step buffer, long-lived data into a
// static tensor arena. Ranges, contiguity and widths are checked before any byte is written; uploads
// never poison a graph.
#include <ggml.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "ggml_runtime/cpu_graph.h"

namespace vestral::ggml_runtime {

using UploadResult = std::expected<void, GgmlCpuGraphError>;

UploadResult upload_f32_input(RunnerGraph& graph, ggml_tensor* tensor, std::span<const float> values, const char* name);
UploadResult upload_i32_input(RunnerGraph& graph, ggml_tensor* tensor, std::span<const int32_t> values,
                              const char* name);
UploadResult upload_f16_input(RunnerGraph& graph, ggml_tensor* tensor, std::span<const uint16_t> values,
                              const char* name);
UploadResult upload_input_bytes(RunnerGraph& graph, ggml_tensor* tensor, std::span<const uint8_t> bytes,
                                const char* name);
UploadResult upload_tensor_bytes(RunnerGraph& graph, ggml_tensor* tensor, const void* data, uint64_t offset,
                                 uint64_t length, const char* name);

UploadResult upload_static_f32(StaticTensorArena& arena, ggml_tensor* tensor, std::span<const float> values,
                               const char* name);
UploadResult upload_static_f16(StaticTensorArena& arena, ggml_tensor* tensor, std::span<const uint16_t> values,
                               const char* name);
UploadResult upload_static_f32_as_f16(StaticTensorArena& arena, ggml_tensor* tensor, std::span<const float> values,
                                      const char* name);
UploadResult upload_static_bytes(StaticTensorArena& arena, ggml_tensor* tensor, std::span<const uint8_t> bytes,
                                 uint64_t offset, const char* name);
UploadResult upload_static_at_offset(StaticTensorArena& arena, ggml_tensor* tensor, std::span<const uint16_t> values,
                                     uint64_t element_offset, const char* name);
UploadResult upload_arena_tensor_bytes(ggml_tensor* tensor, const void* data, uint64_t offset, uint64_t length,
                                       const char* name, bool partial);

// Values queued for a static arena tensor until the arena's last tensor exists: f32, f16, or raw
// bytes shared with their owner.
using StaticPayload = std::variant<std::vector<float>, std::vector<uint16_t>, std::shared_ptr<const std::vector<uint8_t>>>;
// Uploads `payload` into `tensor` as its type says; the bytes written.
std::expected<uint64_t, GgmlCpuGraphError> upload_static_payload(StaticTensorArena& arena, ggml_tensor* tensor,
                                                                 const StaticPayload& payload, const char* name);

}  // namespace vestral::ggml_runtime
