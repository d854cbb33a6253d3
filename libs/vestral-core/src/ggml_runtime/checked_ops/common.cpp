/*
 * Holds the checks and message tables that the tensor operations share. An operation passes a
 * label such as "ggml_add lhs"; the check compares the tensor's metadata with its rule and, on
 * failure, looks the label up to find the message. Labels match by exact text, and an unknown one
 * still gets a general message. The shape helpers turn signed ggml sizes into unsigned ones and
 * back, refusing zero and anything that would change value in the cast.
 */
#include "ggml_runtime/checked_ops/common.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "ggml_runtime/graph_compute.h"

namespace vestral::ggml_runtime {

namespace {

// The largest size that survives the cast to ggml's signed dimensions; one more would turn
// negative.
constexpr uint64_t kMaxDim = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Labels whose text is the label followed by " must be f32".
constexpr std::string_view kF32Labels[] = {
    "ggml_add lhs",         "ggml_add rhs",         "ggml_sub lhs",          "ggml_sub rhs",
    "ggml_mul lhs",         "ggml_mul rhs",         "ggml_div lhs",          "ggml_div rhs",
    "ggml_add_inplace lhs", "ggml_add_inplace rhs", "ggml_mul_inplace lhs",  "ggml_mul_inplace rhs",
    "ggml_mul_mat lhs",     "ggml_mul_mat rhs",     "ggml_sqr input",        "ggml_sqrt input",
    "ggml_log input",       "ggml_exp input",       "ggml_sum input",        "ggml_sum_rows input",
    "ggml_mean input",      "ggml_scale input",     "ggml_norm input",       "ggml_rms_norm input",
    "ggml_silu input",      "ggml_softplus input",  "ggml_soft_max input",   "ggml_soft_max_ext input",
    "ggml_rope_ext input",  "ggml_repeat input",    "ggml_repeat target",    "ggml_repeat_4d input",
    "ggml_top_k input",     "ggml_argmax input",    "ggml_set_rows src",     "ggml_flash_attn_ext q",
    "ggml_lstm_seq x",      "ggml_lstm_seq w",      "ggml_lstm_seq r",       "ggml_lstm_seq b",
    "ggml_ssm_conv kernel", "ggml_ssm_conv state_and_input",
};
// Runs parallel to kF32Labels: entry i here is the message for label i there, so both lists must
// be extended at the same position.
constexpr const char* kF32Texts[] = {
    "ggml_add lhs must be f32",         "ggml_add rhs must be f32",         "ggml_sub lhs must be f32",
    "ggml_sub rhs must be f32",         "ggml_mul lhs must be f32",         "ggml_mul rhs must be f32",
    "ggml_div lhs must be f32",         "ggml_div rhs must be f32",         "ggml_add_inplace lhs must be f32",
    "ggml_add_inplace rhs must be f32", "ggml_mul_inplace lhs must be f32", "ggml_mul_inplace rhs must be f32",
    "ggml_mul_mat lhs must be f32",     "ggml_mul_mat rhs must be f32",     "ggml_sqr input must be f32",
    "ggml_sqrt input must be f32",      "ggml_log input must be f32",       "ggml_exp input must be f32",
    "ggml_sum input must be f32",       "ggml_sum_rows input must be f32",  "ggml_mean input must be f32",
    "ggml_scale input must be f32",     "ggml_norm input must be f32",      "ggml_rms_norm input must be f32",
    "ggml_silu input must be f32",      "ggml_softplus input must be f32",  "ggml_soft_max input must be f32",
    "ggml_soft_max_ext input must be f32", "ggml_rope_ext input must be f32", "ggml_repeat input must be f32",
    "ggml_repeat target must be f32",   "ggml_repeat_4d input must be f32", "ggml_top_k input must be f32",
    "ggml_argmax input must be f32",    "ggml_set_rows src must be f32",    "ggml_flash_attn_ext q must be f32",
    "ggml_lstm_seq x must be f32",      "ggml_lstm_seq w must be f32",      "ggml_lstm_seq r must be f32",
    "ggml_lstm_seq b must be f32",      "ggml_ssm_conv kernel must be f32", "ggml_ssm_conv state_and_input must be f32",
};
// Compares the counts only, not the pairing. A new label needs an entry in both arrays and a new
// number in both tests.
static_assert(std::size(kF32Labels) == 42 && std::size(kF32Texts) == 42);

// The label is only compared, while the text is passed on to refuse as a C string, so it has to be
// a literal that outlives the call.
struct LabelText {
    std::string_view label;
    const char* text;
};

// Each text names a fixed type, so the expected type a caller passes to require_operand_type has
// to agree with it.
constexpr LabelText kOwnTypeTexts[] = {
    {"compute_output_i32 output", "compute_output_i32 output must be i32"},
    {"ggml_rope_ext positions", "ggml_rope_ext positions must be i32"},
    {"ggml_set_rows indices", "ggml_set_rows indices must be i32"},
    {"ggml_get_rows indices", "ggml_get_rows indices must be i32"},
    {"ggml_flash_attn_ext mask", "ggml_flash_attn_ext mask must be f16"},
    {"weight_upload", "weight tensor upload type does not match tensor type"},
    {"tensor_upload_i32", "tensor upload expects i32 tensor element type"},
};

// The reshape messages leave out the "ggml_" of their labels, so a text cannot be derived by
// adding words to its label.
constexpr LabelText kContiguityTexts[] = {
    {"ggml_view_1d", "ggml_view_1d requires contiguous input tensor"},
    {"ggml_view_2d", "ggml_view_2d requires contiguous input tensor"},
    {"ggml_view_3d", "ggml_view_3d requires contiguous input tensor"},
    {"ggml_view_4d", "ggml_view_4d requires contiguous input tensor"},
    {"ggml_cpy src", "ggml_cpy src requires contiguous tensor"},
    {"ggml_cpy dst", "ggml_cpy dst requires contiguous tensor"},
    {"ggml_reshape_2d", "reshape_2d requires contiguous input tensor"},
    {"ggml_reshape_3d", "reshape_3d requires contiguous input tensor"},
    {"ggml_reshape_4d", "reshape_4d requires contiguous input tensor"},
    {"ggml_lstm_seq x", "ggml_lstm_seq x requires contiguous input tensor"},
    {"ggml_lstm_seq w", "ggml_lstm_seq w requires contiguous input tensor"},
    {"ggml_lstm_seq r", "ggml_lstm_seq r requires contiguous input tensor"},
    {"ggml_lstm_seq b", "ggml_lstm_seq b requires contiguous input tensor"},
    {"ggml_set_rows src", "ggml_set_rows src requires contiguous input tensor"},
    {"ggml_set_rows indices", "ggml_set_rows indices requires contiguous input tensor"},
    {"ggml_rope_ext positions", "ggml_rope_ext positions requires contiguous input tensor"},
    {"ggml_flash_attn_ext mask", "ggml_flash_attn_ext mask requires contiguous input tensor"},
};

}  // namespace

Checked arena_entry_check(const StaticTensorArena& arena, const char* label,
                          std::initializer_list<const ggml_tensor*> operands) {
    // Operands are checked before the arena, so when both rules are broken the operand error is
    // the one reported.
    if (auto c = require_operands(operands); !c) return c;
    if (arena.allocated()) return std::unexpected(graph_error::graph_frozen(label));
    return {};
}

// Tries the f32 labels first, then the labels with texts of their own. "ggml_mul_mat lhs" is found
// at index 12 and returns kF32Texts[12]. The result is never null.
const char* operand_type_text(std::string_view label) {
    for (size_t i = 0; i < std::size(kF32Labels); ++i) {
        if (kF32Labels[i] == label) return kF32Texts[i];
    }
    for (const auto& entry : kOwnTypeTexts) {
        if (entry.label == label) return entry.text;
    }
    return "operation requires a specific tensor element type";
}

const char* contiguity_text(std::string_view label) {
    for (const auto& entry : kContiguityTexts) {
        if (entry.label == label) return entry.text;
    }
    return "operation requires contiguous input tensor";
}

// The expected type decides whether the check passes but does not appear in the message, which
// depends on the label alone.
Checked require_operand_type(ggml_type actual, ggml_type expected, std::string_view label) {
    if (actual == expected) return {};
    return refuse(operand_type_text(label));
}

// Stricter than require_attention_rows: the whole tensor must be contiguous, not just its rows.
Checked require_contiguous_operand(const ggml_tensor* tensor, std::string_view label) {
    if (ggml_is_contiguous(tensor)) return {};
    return refuse(contiguity_text(label));
}

// Success guarantees four sizes of at least 1, which lets callers use them as divisors. The first
// bad axis decides the message: for {64, 0, -1, 1} the zero on axis 1 is reported and axis 2 is
// never reached.
std::expected<std::array<uint64_t, 4>, GgmlCpuGraphError> tensor_shape_usize(const ggml_tensor* tensor) {
    std::array<uint64_t, 4> dims{};
    for (int i = 0; i < 4; ++i) {
        // Has to precede the cast below, where -1 would become the largest unsigned value.
        if (tensor->ne[i] < 0) return refuse("tensor shape dimensions exceed usize boundary");
        if (tensor->ne[i] == 0) return refuse("tensor shape dimensions must be positive");
        dims[static_cast<size_t>(i)] = static_cast<uint64_t>(tensor->ne[i]);
    }
    return dims;
}

// Judges one dimension by itself; the product of several dimensions is not bounded here.
Checked check_caller_dim(uint64_t dim) {
    if (dim == 0) return refuse("tensor shape dimensions must be positive");
    if (dim > kMaxDim) return refuse("tensor length exceeds ggml int64 shape boundary");
    return {};
}

// Stops at the first bad dimension, and an empty list passes.
Checked check_caller_dims(std::span<const uint64_t> dims) {
    for (uint64_t d : dims) {
        if (auto c = check_caller_dim(d); !c) return c;
    }
    return {};
}

bool valid_ggml_type_id(int32_t type) {
    // The range is tested first so that an id outside it never reaches the ggml lookup. Requiring
    // a block size of at least 1 lets callers divide by it.
    return type >= 0 && type <= 42 && ggml_blck_size(static_cast<ggml_type>(type)) >= 1;
}

// For a quantized type this is the width of a block, not of one element: Q8_0 yields 34 bytes,
// which cover 32 elements.
std::expected<uint64_t, GgmlCpuGraphError> element_width(ggml_type type) {
    if (!valid_ggml_type_id(type)) return std::unexpected(graph_error::invalid_ggml_type("(unknown)", type));
    size_t size = ggml_type_size(type);
    if (size == 0) return refuse("tensor element byte width must be positive");
    return size;
}

// Gives back either the full list or an error, never a partial list. Empty input yields an empty
// list.
std::expected<std::vector<int64_t>, GgmlCpuGraphError> ggml_dims_from_sizes(std::span<const uint64_t> sizes) {
    std::vector<int64_t> dims;
    dims.reserve(sizes.size());
    for (uint64_t s : sizes) {
        if (auto c = check_caller_dim(s); !c) return std::unexpected(c.error());
        // The cast keeps the value because check_caller_dim has just bounded it by kMaxDim.
        dims.push_back(static_cast<int64_t>(s));
    }
    return dims;
}

}  // namespace vestral::ggml_runtime
