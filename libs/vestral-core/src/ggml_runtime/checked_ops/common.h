#pragma once
// Shared rules of the checked tensor operations: entry checks, operand type and contiguity
// tables, shape rules and the null-result rule. A refused operation adds nothing to any context.
#include <ggml.h>

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/graph_compute.h"

namespace vestral::ggml_runtime {

using Checked = std::expected<void, GgmlCpuGraphError>;
using CheckedTensor = std::expected<TensorHandle, GgmlCpuGraphError>;
using ArenaTensor = std::expected<ggml_tensor*, GgmlCpuGraphError>;

// A step's failure paired with its label, for composite routines.
struct LabelledGraphError {
    const char* label;
    GgmlCpuGraphError error;
};
template <class T>
using Labelled = std::expected<T, LabelledGraphError>;

inline std::unexpected<GgmlCpuGraphError> refuse(const char* reason) {
    return std::unexpected(graph_error::unsupported(reason));
}

// Null operands, then: a tensor can only be added to an arena before its storage exists.
Checked arena_entry_check(const StaticTensorArena& arena, const char* label,
                          std::initializer_list<const ggml_tensor*> operands = {});

const char* operand_type_text(std::string_view label);
const char* contiguity_text(std::string_view label);
Checked require_operand_type(ggml_type actual, ggml_type expected, std::string_view label);
Checked require_contiguous_operand(const ggml_tensor* tensor, std::string_view label);

// A tensor's four dimensions as unsigned sizes (negative first, then zero, axis by axis).
std::expected<std::array<uint64_t, 4>, GgmlCpuGraphError> tensor_shape_usize(const ggml_tensor* tensor);
// A caller-given dimension: positive and within ggml's signed 64-bit range.
Checked check_caller_dim(uint64_t dim);
Checked check_caller_dims(std::span<const uint64_t> dims);
// The element-width rule: a ggml block size and a non-zero type size.
std::expected<uint64_t, GgmlCpuGraphError> element_width(ggml_type type);
bool valid_ggml_type_id(int32_t type);

// Converts a caller-given size list into ggml dimensions, applying the caller-given dimension rule.
std::expected<std::vector<int64_t>, GgmlCpuGraphError> ggml_dims_from_sizes(std::span<const uint64_t> sizes);

inline CheckedTensor graph_result(const RunnerGraph& graph, ggml_tensor* tensor, const char* label) {
    if (tensor == nullptr) return std::unexpected(graph_error::tensor_allocation_failed(label));
    return TensorHandle{tensor, graph.context};
}

}  // namespace vestral::ggml_runtime
