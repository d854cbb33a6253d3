// Refusals of the checked wrappers: the first failing check decides and nothing is added.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/attention.h"
#include "ggml_runtime/checked_ops/blocks.h"
#include "ggml_runtime/checked_ops/conv.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/loaded_weights.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/tensor_payload.h"
#include "graph_fixture.h"

namespace vestral::ggml_runtime {
namespace {

using namespace test;

// Builds the full text of an unsupported-input error from its reason alone. Errors that render
// differently (poisoned, frozen, bad permute axes, allocation failure, CPU-only) are compared with
// their whole text instead, so don't wrap those in U.
std::string U(const char* reason) { return std::string("ggml cpu graph input tensors are unsupported: ") + reason; }

// One above the largest 32-bit int, for strides, padding and n_dims, which ggml takes as int.
constexpr uint64_t k2p31 = 2147483648ull;
// One above the largest int64_t, the type of ggml's ne. k2p63 - 1 is therefore the largest length
// that still passes the range check.
constexpr uint64_t k2p63 = 9223372036854775808ull;
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Gives each test a fresh runner and graph g. Operands are made in a separate context, which
// matters because many calls below build them inside the lambda: if they landed in g.context, the
// tensor count that refused compares would change even for a clean refusal.
class Refusals : public ::testing::Test, protected OperandContext {
protected:
    // Must stay declared before g, since members are initialised in declaration order and
    // begin(runner) needs a built runner.
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    // Swaps axes 0 and 1 by exchanging sizes and strides; no data moves. f32(2, 3) with strides 4
    // and 8 becomes [3, 2] with strides 8 and 4, so the result is both transposed and
    // non-contiguous, and neighbours in a row are no longer adjacent in memory. Remember the
    // swapped shape when picking a partner operand.
    ggml_tensor* permuted(ggml_tensor* x) { return ggml_permute(operands.get(), x, 1, 0, 2, 3); }

    // Runs the call once and checks three things: it failed, its error renders exactly as text,
    // and g holds as many tensors as before. An operand with several faults thereby pins the order
    // of the checks, because only one message can match.
    template <class F>
    void refused(F call, const std::string& text) {
        int before = tensor_count(g.context);
        auto result = call();
        // ASSERT stops this helper, not the test that called it. It has to come before the next
        // line, because error() may not be read on a result that holds a value.
        ASSERT_FALSE(result.has_value()) << text;
        EXPECT_EQ(result.error().to_string(), text);
        EXPECT_EQ(tensor_count(g.context), before) << text;
    }
    // Checks success only. What the call added stays in g, so a later refused takes its own count
    // afresh.
    template <class F>
    void accepted(F call) {
        auto result = call();
        // The conditional keeps error() from being read on success, where there is none.
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
    }
};

TEST_F(Refusals, EntryChecksComeFirstInTheirOrder) {
    ggml_tensor* x = f32(4);
    g.poisoned = true;
    // The rhs is wrong in type and in shape, yet the poisoned state is what gets reported, so
    // session state is checked before operands.
    refused([&] { return checked_add(g, x, t(GGML_TYPE_F16, 3)); }, "ggml graph session was poisoned by an incomplete compute and must be rebuilt");
    // Must be cleared before the next part, or the poisoned text would hide the one about
    // allocation.
    g.poisoned = false;
    g.allocation_started = true;
    // Pairs each wrapper with the ggml name it puts in its refusal. Some rows carry bad parameters
    // on purpose: conv_1d has stride 0 and dilation 0, and the new tensor has a zero dimension. On
    // an open graph those give other messages, so these rows show that the frozen check runs
    // before the parameter checks.
    const std::pair<const char*, std::function<CheckedTensor()>> frozen[] = {
        {"ggml_add", [&] { return checked_add(g, x, x); }},
        {"ggml_mul_mat", [&] { return checked_mul_mat(g, x, x, false); }},
        {"ggml_reshape_2d", [&] { return checked_reshape_2d(g, x, 2, 2); }},
        {"ggml_view_1d", [&] { return checked_view_1d(g, x, 2, 0); }},
        {"ggml_permute", [&] { return checked_permute(g, x, 0, 1, 2, 3); }},
        {"ggml_cont", [&] { return checked_cont(g, x); }},
        {"ggml_silu", [&] { return checked_silu(g, x); }},
        {"ggml_norm", [&] { return checked_norm(g, x, 1e-5f); }},
        {"ggml_soft_max", [&] { return checked_soft_max(g, x); }},
        {"ggml_conv_1d", [&] { return checked_conv_1d(g, x, x, 0, 0, 0); }},
        {"ggml_conv_2d", [&] { return checked_conv_2d(g, x, x, {}); }},
        {"ggml_flash_attn_ext", [&] { return checked_flash_attn_ext(g, x, x, x, nullptr, 1, 0, 0, false); }},
        {"ggml_flash_attn_rel_pos", [&] { return checked_flash_attn_rel_pos(g, x, x, x, x, x, nullptr, 1); }},
        {"ggml_new_tensor_2d", [&] { return runner_new_tensor_2d_f32(g, 0, 2, "x"); }},
    };
    for (const auto& [label, call] : frozen) {
        refused(call, std::string("ggml cpu graph cannot add new tensors or ops after backend allocation has started (") + label + ")");
    }
    // With a scheduler behind the runner, poisoning is reported under its own kind. Only the kind
    // is compared here, not the text.
    auto scheduler_runner = cpu_runner(true);
    RunnerGraph s = begin(scheduler_runner);
    s.poisoned = true;
    s.scheduler->poisoned = true;
    EXPECT_EQ(checked_add(s, x, x).error().kind, GraphErrorKind::SchedulerPoisoned);
}

// Every entry point that takes tensors refuses a null one before it reads anything through it.
TEST_F(Refusals, NullOperandsAreRefusedFirst) {
    ggml_tensor* x = f32(4);
    ggml_tensor* const null = nullptr;
    // The static upload, view and fuse functions take an arena instead of a graph. It has to be a
    // working one so that the null tensor is what they refuse.
    auto arena = value_of(create_static_tensor_arena_context(runner, 64 * 1024));
    // The payloads below are sized for a tensor of four values (16 bytes for the byte forms), so
    // that their lengths give no other cause for refusal.
    const uint64_t dims[] = {4};
    const std::vector<float> four(4, 1.0f);
    const std::vector<uint16_t> halves(4, 0);
    const std::vector<uint8_t> bytes(16, 0);
    const std::vector<int32_t> ids(4, 0);
    // The two batch entry points take their tensors inside request structs, so the null is placed
    // there.
    const OutputRequest output{null, 4};
    float sink[4];
    const BufferRequest buffer{null, sink, 4};
    using Call = std::function<std::expected<void, GgmlCpuGraphError>()>;
    // Brings the different result types down to one, so that they fit in a single table. Success
    // drops its value. A composite's error has a label and wraps the plain error one level down,
    // which the requires test detects; other errors pass through as they are.
    auto as_checked = [](auto result) -> std::expected<void, GgmlCpuGraphError> {
        if (result) return {};
        if constexpr (requires { result.error().label; }) {
            return std::unexpected(result.error().error);
        } else {
            return std::unexpected(result.error());
        }
    };
// Turns a call into a table row: its own source text as the name, and a lambda that makes the call
// later, when refused has already taken its count. Commas inside the call are shielded by the
// call's own parentheses, so the macro sees one argument. The captures are references, so the
// locals above must outlive the table.
#define ROW(expr) std::pair<const char*, Call>{#expr, [&] { return as_checked(expr); }}
    // When adding a wrapper that takes tensors, add a row here for it. Two-operand calls have the
    // null on either side. A plain nullptr is an optional mask, which may be absent:
    // checked_flash_attn_ext and checked_soft_max_ext are accepted without one in later tests.
    const std::pair<const char*, Call> rows[] = {
        ROW(checked_add(g, x, null)), ROW(checked_sub(g, null, x)), ROW(checked_mul(g, x, null)),
        ROW(checked_div(g, null, x)), ROW(checked_mul_mat(g, null, x, false)), ROW(checked_mul_mat(g, x, null, true)),
        ROW(checked_flash_attn_ext(g, x, x, null, nullptr, 1, 0, 0, false)),
        ROW(checked_flash_attn_rel_pos(g, x, x, x, null, x, nullptr, 1)),
        ROW(checked_conv_1d(g, null, x, 1, 0, 1)), ROW(checked_conv_2d(g, x, null, {})),
        ROW(checked_conv_2d_dw_direct(g, null, x, {})),
        ROW(conv_bias_activation(g, ConvKind::Conv1d, null, x, {}, x, 0, {"conv", "bias", "act"})),
        ROW(checked_reshape_1d(g, null, 4)), ROW(checked_reshape_2d(g, null, 2, 2)), ROW(checked_reshape_3d(g, null, 2, 2, 1)),
        ROW(checked_reshape_4d(g, null, 2, 2, 1, 1)), ROW(checked_view_1d(g, null, 2, 0)),
        ROW(checked_view_2d(g, null, 2, 2, 8, 0)), ROW(checked_view_3d(g, null, 2, 2, 1, 8, 16, 0)),
        ROW(checked_view_4d(g, null, 2, 2, 1, 1, 8, 16, 16, 0)), ROW(checked_window_view_4d(g, null, 2, 1, 1, 2, 8, 8, 4, 0)),
        ROW(checked_view_2d_elements(arena, null, 2, 2, 8, 0, "view")), ROW(checked_cpy(g, x, null)),
        ROW(checked_cast(g, null)), ROW(checked_concat(g, x, null, 0)), ROW(checked_repeat(g, null, x)),
        ROW(checked_repeat_4d(g, null, 4, 1, 1, 1)), ROW(checked_transpose(g, null)),
        ROW(checked_permute(g, null, 0, 1, 2, 3)), ROW(checked_cont(g, null)),
        ROW(reshape_3d_permute(g, null, 2, 2, 1, {0, 2, 1, 3}, true, {"reshape", "permute", "cont"})),
        ROW(merge_attention_values(g, null, x, {2, 2, 1}, {"a", "b", "c", "d", "e", "f"})),
        ROW(checked_rope_ext(g, x, null, {.n_dims = 4})), ROW(checked_get_rows(g, null, x)),
        ROW(checked_set_rows(g, x, x, null)), ROW(checked_set_rows_side_effect(g, null, x, x)),
        ROW(checked_norm(g, null, 1e-5f)), ROW(checked_rms_norm(g, null, 1e-5f)), ROW(checked_soft_max_ext(g, null, nullptr, 1, 0)), ROW(checked_soft_max(g, null)),
        ROW(checked_cos(g, null)), ROW(checked_sin(g, null)), ROW(checked_log(g, null)), ROW(checked_gelu(g, null)), ROW(checked_gelu_erf(g, null)),
        ROW(checked_relu(g, null)), ROW(checked_silu(g, null)), ROW(checked_tanh(g, null)), ROW(checked_sigmoid(g, null)),
        ROW(checked_scale(g, null, 2)), ROW(checked_swoosh(g, null, 4, 0, 1)), ROW(checked_glu(g, null, GGML_GLU_OP_SIGMOID, true)),
        ROW(mark_side_effect_root(g, null)), ROW(mark_side_effect_root_plain(g, null)), ROW(checked_set_output(g, null)),
        ROW(checked_argmax_first(g, null)), ROW(compute_graph_output(g, null, 4)), ROW(compute_i32_output(g, null, 4)),
        ROW(compute_row_partitioned_output(g, null, 2, 2)),
        ROW(compute_graph_outputs_f32(g, std::span<const OutputRequest>(&output, 1))),
        ROW(build_compute_outputs(g, std::span<const BufferRequest>(&buffer, 1))),
        ROW(upload_f32_input(g, null, four, "in")), ROW(upload_i32_input(g, null, ids, "in")),
        ROW(upload_f16_input(g, null, halves, "in")), ROW(upload_input_bytes(g, null, bytes, "in")),
        ROW(upload_tensor_bytes(g, null, bytes.data(), 0, 16, "in")),
        ROW(upload_arena_tensor_bytes(null, bytes.data(), 0, 16, "w", false)),
        ROW(upload_static_f32(arena, null, four, "w")), ROW(upload_static_f16(arena, null, halves, "w")),
        ROW(upload_static_f32_as_f16(arena, null, four, "w")), ROW(upload_static_bytes(arena, null, bytes, 0, "w")),
        ROW(upload_static_at_offset(arena, null, halves, 0, "w")), ROW(upload_static_arena_tensor(arena, null, bytes, "w")),
        ROW(upload_tensor_payload_to_arena(arena, null, TensorPayload(four), "w")),
        ROW(reshape_loaded_weight(arena, null, dims, "w")), ROW(fuse_adjacent_loaded_tensors(arena, x, null, "w")),
    };
#undef ROW
    for (const auto& [name, call] : rows) refused(call, U("tensor operand must not be null"));
}

TEST_F(Refusals, ShapeRules) {
    // Dimensions are checked from left to right, and each one fully before the next. Here the zero
    // comes first and wins; in the next line the oversized length comes first and wins.
    refused([&] { return runner_new_tensor_2d_f32(g, 0, k2p63, "x"); }, U("tensor shape dimensions must be positive"));
    refused([&] { return runner_new_tensor_2d_f32(g, k2p63, 0, "x"); }, U("tensor length exceeds ggml int64 shape boundary"));
    // 2^63 - 1 still fits ne, so it passes the shape rules and fails only when the tensor is made.
    // That error names the tensor and has its own wording.
    refused([&] { return runner_new_tensor_1d(g, k2p63 - 1, "huge"); }, "ggml cpu graph tensor allocation failed for 'huge'");
    // The scan stops at the 0, so the oversized last entry is not what gets reported.
    uint64_t dims[] = {4096, 0, k2p63};
    EXPECT_EQ(ggml_dims_from_sizes(dims).error().reason, std::string("tensor shape dimensions must be positive"));
    ggml_tensor* odd = f32(2, 2);
    // The sizes are overwritten by hand to get a tensor whose shape holds 0 and -1. Reading it
    // back must refuse such values, because a negative ne turned into an unsigned size would
    // become huge.
    odd->ne[2] = 0;
    odd->ne[3] = -1;
    EXPECT_EQ(tensor_shape_usize(odd).error().reason, std::string("tensor shape dimensions must be positive"));
    // The label matters only on a mismatch, so an unknown one does no harm when the types agree.
    EXPECT_TRUE(require_operand_type(GGML_TYPE_F16, GGML_TYPE_F16, "not a label"));
    EXPECT_EQ(require_operand_type(GGML_TYPE_F32, GGML_TYPE_I32, "ggml_rope_ext positions").error().reason,
              std::string("ggml_rope_ext positions must be i32"));
    // Labels without a text of their own fall back to this general sentence. That is why the tests
    // below expect it for tanh, relu, sin, cos and sigmoid, while silu and log name themselves.
    EXPECT_EQ(std::string(operand_type_text("ggml_tanh input")), "operation requires a specific tensor element type");
}

TEST_F(Refusals, ArithmeticAndMatrixProduct) {
    ggml_tensor* ct = f32(8, 5);
    // Both sides have a wrong type; the lhs is reported.
    refused([&] { return checked_add(g, t(GGML_TYPE_F16, 8, 5), t(GGML_TYPE_I32, 8)); }, U("ggml_add lhs must be f32"));
    refused([&] { return checked_sub(g, ct, t(GGML_TYPE_F16, 8)); }, U("ggml_sub rhs must be f32"));
    // A broadcast needs each rhs size to fit into the lhs size of the same axis. The 5 would suit
    // axis 1 of [8, 5], but a one-dimensional tensor lies along axis 0, where 5 does not divide 8.
    // Likewise 3 fails below, and 1 passes.
    refused([&] { return checked_add(g, ct, f32(5)); }, U("ggml_add rhs cannot broadcast to lhs shape"));
    refused([&] { return checked_div(g, ct, f32(3)); }, U("ggml_div rhs cannot broadcast to lhs shape"));
    accepted([&] { return checked_mul(g, ct, f32(1)); });
    refused([&] { return checked_mul_mat(g, t(GGML_TYPE_Q4_1, 64, 10), f32(64, 7), false); },
            U("ggml_mul_mat lhs must be f16/f32/q4_0/q8_0/q4_k"));
    // The lhs is transposed as well, but the rhs type is reported, so both types are checked
    // before the layout.
    refused([&] { return checked_mul_mat(g, permuted(f32(64, 10)), t(GGML_TYPE_I32, 64), false); },
            U("ggml_mul_mat rhs must be f16 or f32"));
    // Permuting makes the lhs [10, 64], whose ne0 matches the rhs, so the layout is the only fault
    // left.
    refused([&] { return checked_mul_mat(g, permuted(f32(64, 10)), f32(10, 3), false); }, U("ggml_mul_mat lhs must not be transposed"));
    ggml_tensor* zero_rows = f32(63, 7);
    // The rhs also has 63 columns against 64. The zero dimension must be found before the sizes
    // are compared.
    zero_rows->ne[1] = 0;
    refused([&] { return checked_mul_mat(g, f32(64, 10), zero_rows, false); }, U("tensor shape dimensions must be positive"));
    // The rhs batch sizes must be multiples of the lhs ones: 5 is not a multiple of 2. The product
    // further down uses 6 and 3 against 2 and 1, which works.
    refused([&] { return checked_mul_mat(g, f32(64, 10, 2), f32(64, 7, 5, 3), false); },
            U("ggml_mul_mat batch dims are not broadcast-compatible"));
    // q6_k is accepted although the refusal text above does not list it. Rows are 256 wide because
    // its blocks hold 256 values.
    accepted([&] { return checked_mul_mat(g, t(GGML_TYPE_Q6_K, 256, 10), f32(256, 7), false); });
    // [64, 10, 2] times [64, 7, 6, 3] gives [10, 7, 6, 3]. The last argument asks for f32
    // precision, which ggml keeps in the first op parameter of the result.
    auto product = checked_mul_mat(g, f32(64, 10, 2), f32(64, 7, 6, 3), true);
    ASSERT_TRUE(product);
    EXPECT_EQ(product->tensor->ne[0], 10);
    EXPECT_EQ(product->tensor->ne[2], 6);
    EXPECT_EQ(product->tensor->op_params[0], GGML_PREC_F32);
}

TEST_F(Refusals, ReshapesViewsAndDataMovement) {
    ggml_tensor* six = f32(6);
    // A zero target is reported as a count mismatch (0 against 6), not as a non-positive
    // dimension.
    refused([&] { return checked_reshape_1d(g, six, 0); }, U("tensor shape element count mismatch"));
    refused([&] { return checked_reshape_1d(g, permuted(f32(2, 3)), 6); }, U("operation requires contiguous input tensor"));
    refused([&] { return checked_reshape_2d(g, permuted(f32(2, 3)), 6, 1); }, U("reshape_2d requires contiguous input tensor"));
    // 2^32 times 2^32 is 2^64, which wraps to 0 in 64 bits. The overflow has to be caught while
    // multiplying, since the wrapped product tells nothing about the real size.
    refused([&] { return checked_reshape_2d(g, six, 1ull << 32, 1ull << 32); }, U("reshape_2d target shape overflows usize"));
    refused([&] { return checked_reshape_3d(g, six, 2, 2, 2); }, U("reshape_3d target shape element count mismatch"));
    refused([&] { return checked_reshape_4d(g, six, 1, 1, 1, 5); }, U("tensor shape element count mismatch"));
    ggml_tensor* ten = f32(10);  // 40 bytes
    // The fifth row starts at 4 * 8 = 32 and is 8 bytes long, so the view ends exactly at 40. With
    // offset 4 it would end at 44.
    accepted([&] { return checked_view_2d(g, ten, 2, 5, 8, 0); });
    refused([&] { return checked_view_2d(g, ten, 2, 5, 8, 4); }, U("ggml_view_2d span exceeds source tensor bytes"));
    // This view would also end at 42, past the 40 bytes; alignment is checked before the span.
    refused([&] { return checked_view_2d(g, ten, 2, 5, 8, 2); }, U("ggml_view_2d offset must align to tensor element size"));
    // A row of two floats takes 8 bytes, so a stride of 4 would make rows share values.
    refused([&] { return checked_view_2d(g, ten, 2, 5, 4, 0); }, U("ggml_view_2d row stride overlaps rows"));
    // A single row has no neighbour to overlap: the relative shift of a one-frame utterance has stride 0.
    accepted([&] { return checked_view_2d(g, ten, 2, 1, 0, 0); });
    // The zero row stride is fine here too, because each plane has one row; the planes are still 4
    // bytes apart.
    accepted([&] { return checked_view_3d(g, ten, 1, 1, 2, 0, 4, 0); });
    accepted([&] { return checked_view_4d(g, ten, 1, 1, 2, 1, 0, 4, 8, 0); });
    refused([&] { return checked_view_3d(g, ten, 2, 2, 1, 4, 16, 0); }, U("ggml_view_3d row stride overlaps rows"));
    // Windows of four values two apart overlap; the fifth would reach past the ten.
    accepted([&] { return checked_window_view_4d(g, ten, 4, 1, 1, 4, 16, 16, 8, 0); });
    // The fifth window would start at 4 * 8 = 32 and end at 48, past the 40 bytes. The fourth ends
    // at 24 + 16 = 40.
    refused([&] { return checked_window_view_4d(g, ten, 4, 1, 1, 5, 16, 16, 8, 0); }, U("ggml_view_4d span exceeds source tensor bytes"));
    // The outer stride of 6 is what is misaligned here; the offset itself is 0. Strides share the
    // offset's message.
    refused([&] { return checked_window_view_4d(g, ten, 4, 1, 1, 4, 16, 16, 6, 0); }, U("ggml_view_4d offset must align to tensor element size"));
    // Only the outermost axis may overlap. Rows of 8 bytes at a stride of 4 are refused, as in the
    // ordinary views.
    refused([&] { return checked_window_view_4d(g, ten, 2, 2, 1, 2, 4, 16, 8, 0); }, U("ggml_view_4d row stride overlaps rows"));
    ggml_tensor* twelve = f32(12);
    accepted([&] { return checked_view_3d(g, twelve, 4, 3, 1, 16, 16, 0); });
    // A plane is 3 * 16 = 48 bytes, so a plane stride of 8 overlaps. The view would also end at 8
    // + 48 = 56, past the 48 bytes there are, but the overlap is reported first.
    refused([&] { return checked_view_3d(g, twelve, 4, 3, 2, 16, 8, 0); }, U("ggml_view_3d plane stride overlaps planes"));
    refused([&] { return checked_view_1d(g, t(GGML_TYPE_Q8_0, 32), 1, 0); }, U("ggml_view_1d input type is unsupported"));
    refused([&] { return checked_view_1d(g, ten, 11, 0); }, U("ggml_view_1d span exceeds source tensor elements"));
    accepted([&] { return checked_cpy(g, t(GGML_TYPE_F16, 4), f32(4)); });
    refused([&] { return checked_cpy(g, t(GGML_TYPE_I32, 4), f32(4)); }, U("ggml_cpy supports matching types or f32/f16 conversion"));
    // Type and shape are both wrong; the shape is reported.
    refused([&] { return checked_cpy(g, t(GGML_TYPE_I32, 4), f32(5)); }, U("ggml_cpy requires src and dst shape match"));
    // The permuted source is [3, 2], the same shape as the target, so only its layout can be
    // refused.
    refused([&] { return checked_cpy(g, permuted(f32(2, 3)), f32(3, 2)); }, U("ggml_cpy src requires contiguous tensor"));
    // The strided copy asks less than checked_cpy: just that the values within a row are adjacent.
    // Swapping axes 1 and 2 leaves axis 0 packed, so [2, 4, 3] is accepted although its rows are
    // out of memory order. In the next line axis 0 itself has a stride of 8, and that is refused.
    accepted([&] { return checked_copy_strided(g, ggml_permute(operands.get(), f32(2, 3, 4), 0, 2, 1, 3), f32(2, 4, 3)); });
    refused([&] { return checked_copy_strided(g, permuted(f32(2, 3)), f32(3, 2)); }, U("ggml_cpy requires rows whose elements lie packed"));
    refused([&] { return checked_copy_strided(g, t(GGML_TYPE_I32, 4), f32(4)); }, U("ggml_cpy supports matching types or f32/f16 conversion"));
    refused([&] { return checked_cast(g, t(GGML_TYPE_I32, 4)); }, U("ggml_cast input type is unsupported"));
    refused([&] { return checked_concat(g, f32(2), f32(2), 4); }, U("ggml_concat dim out of range"));
    refused([&] { return checked_concat(g, t(GGML_TYPE_F16, 2), f32(2), 0); }, U("operation input type is unsupported"));
    // Joining along axis 0 requires axis 1 to agree, and 3 differs from 4.
    refused([&] { return checked_concat(g, f32(2, 3), f32(2, 4), 0); }, U("ggml_concat inputs must match in every axis except `dim`"));
    refused([&] { return checked_repeat(g, f32(3), f32(4)); }, U("ggml_repeat input cannot broadcast to target shape"));
    // Each target size is a whole multiple of the source's: 4 of 2, 3 of 3, and 5 of the implied
    // 1.
    accepted([&] { return checked_repeat_4d(g, f32(2, 3), 4, 3, 5, 1); });
    refused([&] { return checked_repeat_4d(g, f32(2, 3), 3, 3, 1, 1); }, U("ggml_repeat_4d target shape must be a multiple of input shape"));
    refused([&] { return checked_transpose(g, t(GGML_TYPE_Q8_0, 32)); }, U("operation input type is unsupported"));

    // Row views of arena weights: element counts, with the row stride of a packed row.
    auto arena = value_of(create_static_tensor_arena_context(runner, 64 * 1024));
    ggml_tensor* rows = value_of(arena_new_tensor_2d_f32(arena, 4, 3, "rows"));
    // Stride and offset are bytes. Offset 16 skips the first row of four floats, and two more rows
    // end at 48, the end of the tensor. The view records rows as its source, so it must not
    // outlive the arena's tensor.
    ggml_tensor* second = value_of(checked_view_2d_elements(arena, rows, 4, 2, 16, 16, "second"));
    EXPECT_EQ(second->view_src, rows);
    EXPECT_EQ(second->view_offs, 16u);
    EXPECT_EQ(second->ne[1], 2);
    // Unlike the graph views, this one takes only the packed stride, so 20 is refused even though
    // it would not overlap. In the last case three rows from offset 16 would end at 64, past 48.
    const std::pair<ArenaTensor, const char*> view_refusals[] = {
        {checked_view_2d_elements(arena, value_of(arena_new_tensor_2d(arena, GGML_TYPE_I8, 4, 3, "i8")), 4, 3, 4, 0, "v"),
         "tensor type is not supported for ggml_view_2d"},
        {checked_view_2d_elements(arena, rows, 4, 2, 20, 0, "v"), "ggml_view_2d requires contiguous row stride"},
        {checked_view_2d_elements(arena, rows, 4, 2, 16, 2, "v"), "ggml_view_2d offset must align to tensor element size"},
        {checked_view_2d_elements(arena, rows, 4, 3, 16, 16, "v"), "ggml_view_2d span exceeds source tensor elements"},
    };
    for (const auto& [result, reason] : view_refusals) {
        ASSERT_FALSE(result) << reason;
        EXPECT_EQ(result.error().to_string(), U(reason));
    }
}

// A q8_0 plane [64, 8, 2, 2] (rows of two 34-byte blocks) is viewed and written in whole blocks;
// a view that splits one is refused, and other views still take no q8_0.
TEST_F(Refusals, Q8_0PlanesAreViewedAndWrittenInWholeBlocks) {
    ggml_tensor* plane = t(GGML_TYPE_Q8_0, 64, 8, 2, 2);
    // Strides in bytes: a row is 2 * 34 = 68, a plane 8 * 68 = 544, a sequence 2 * 544 = 1088, and
    // the whole tensor 2176.
    const uint64_t nb1 = 68, nb2 = 8 * nb1, nb3 = 2 * nb2;
    // The views are made while this table is built, so they all exist before the first check runs.
    // Block limits are at multiples of 32 values and 34 bytes: a width of 48, an offset of 17 and
    // a stride of 70 each miss one. The case past the end starts at 1088 + 68 = 1156 and spans
    // 1088 bytes, so it would end at 2244 instead of 2176.
    const struct {
        const char* what;
        CheckedTensor view;
        const char* reason;  // none: accepted
    } cases[] = {
        {"first rows of every head", checked_view_3d(g, plane, 64, 5, 2, nb1, nb2, 0), nullptr},
        {"the second sequence's rows", checked_view_3d(g, plane, 64, 8, 2, nb1, nb2, nb3), nullptr},
        {"every sequence", checked_view_4d(g, plane, 64, 5, 2, 2, nb1, nb2, nb3, 0), nullptr},
        {"the second block of each row", checked_view_3d(g, plane, 32, 8, 2, nb1, nb2, 34), nullptr},
        {"a row of a block and a half", checked_view_3d(g, plane, 48, 8, 2, nb1, nb2, 0), "ggml_view_3d of q8_0 must hold whole 32-element blocks"},
        {"an offset inside a block", checked_view_3d(g, plane, 32, 8, 2, nb1, nb2, 17), "ggml_view_3d of q8_0 must hold whole 32-element blocks"},
        {"a row stride inside a block", checked_view_4d(g, plane, 32, 4, 2, 2, 70, nb2, nb3, 0), "ggml_view_4d of q8_0 must hold whole 32-element blocks"},
        {"rows past the plane", checked_view_3d(g, plane, 64, 8, 2, nb1, nb2, nb3 + nb1), "ggml_view_3d span exceeds source tensor bytes"},
        {"a 2-D view", checked_view_2d(g, plane, 64, 8, nb1, 0), "ggml_view_2d input type is unsupported"},
        {"a window view", checked_window_view_4d(g, plane, 64, 8, 2, 2, nb1, nb2, nb3, 0), "ggml_view_4d input type is unsupported"},
    };
    for (const auto& c : cases) {
        if (c.reason != nullptr) {
            ASSERT_FALSE(c.view) << c.what;
            EXPECT_EQ(c.view.error().to_string(), U(c.reason)) << c.what;
            continue;
        }
        ASSERT_TRUE(c.view) << c.what << ": " << c.view.error().to_string();
        // The row stride stays that of the plane even for a view one block wide, whose rows hold
        // just 34 of the 68 bytes.
        EXPECT_EQ(c.view->tensor->nb[1], nb1) << c.what;
        // ggml_nbytes counts to the end of the last block the view reaches, so this proves that
        // the view stays inside the plane.
        EXPECT_LE(c.view->tensor->view_offs + ggml_nbytes(c.view->tensor), ggml_nbytes(plane)) << c.what;
    }
    // f32 rows are quantised into the plane as they are copied; nothing is read back out of it that way.
    ggml_tensor* rows = value_of(checked_view_3d(g, plane, 64, 5, 2, nb1, nb2, nb3)).tensor;
    // The source [64, 2, 5] is permuted to [64, 5, 2] to match the target. Its rows remain packed,
    // which is all the strided copy needs.
    accepted([&] { return checked_copy_strided(g, ggml_permute(operands.get(), f32(64, 2, 5), 0, 2, 1, 3), rows); });
    refused([&] { return checked_copy_strided(g, rows, f32(64, 5, 2)); }, U("ggml_cpy supports matching types or f32/f16 conversion"));
}

TEST_F(Refusals, PermuteAndComposites) {
    ggml_tensor* x = f32(64, 10, 8);
    auto view = checked_permute(g, x, 0, 2, 1, 3);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->tensor->ne[1], 8);
    // The same data pointer shows that permuting only rearranges sizes and strides. A step that
    // needs contiguous memory must copy the result first.
    EXPECT_EQ(view->tensor->data, x->data);
    // The axes must name each of 0 to 3 once: a repeated axis and one out of range give the same
    // error, with the axes as given.
    refused([&] { return checked_permute(g, x, 0, 1, 1, 3); }, "ggml cpu graph invalid permute axes: [0, 1, 1, 3]");
    refused([&] { return checked_permute(g, x, 0, 1, 2, 4); }, "ggml cpu graph invalid permute axes: [0, 1, 2, 4]");
    // The axes are invalid too, so the type is checked before them.
    refused([&] { return checked_permute(g, t(GGML_TYPE_I8, 4), 0, 0, 0, 0); }, U("ggml_permute input type is unsupported"));
    accepted([&] { return checked_permute(g, t(GGML_TYPE_I32, 4, 2), 1, 0, 2, 3); });

    std::array<const char*, 3> labels{"ggml_reshape_3d(q)", "ggml_permute(q)", "ggml_cont(q)"};
    ggml_tensor* act = f32(512, 20);
    // 512 splits into 8 heads of 64 over 20 frames, and 64 * 8 * 20 = 10240 = 512 * 20. The
    // permute then puts frames before heads, giving [64, 20, 8].
    auto split = reshape_3d_permute(g, act, 64, 8, 20, {0, 2, 1, 3}, false, labels);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->tensor->ne[1], 20);
    EXPECT_EQ(split->tensor->ne[2], 8);
    // 64 * 8 * 21 = 10752 does not match 10240, so the first of the three steps fails, and the
    // label in the error says which one it was.
    auto bad = reshape_3d_permute(g, act, 64, 8, 21, {0, 2, 1, 3}, true, labels);
    ASSERT_FALSE(bad);
    EXPECT_STREQ(bad.error().label, "ggml_reshape_3d(q)");

    auto merged = merge_attention_values(g, f32(64, 20, 8), f32(20, 20, 8), {64, 8, 20}, kRelPosMergeLabels);
    ASSERT_TRUE(merged);
    // The heads are joined again: 8 * 64 = 512 values per frame.
    EXPECT_EQ(merged->tensor->ne[0], 512);
    // Weights over 21 keys cannot be applied to values for 20. The label names the failing step,
    // while the wrapped error keeps the plain reason.
    auto wrong = merge_attention_values(g, f32(64, 20, 8), f32(21, 20, 8), {64, 8, 20}, kRelPosMergeLabels);
    ASSERT_FALSE(wrong);
    EXPECT_STREQ(wrong.error().label, "ggml_mul_mat(attn_ctx)");
    EXPECT_EQ(wrong.error().error.to_string(), U("ggml_mul_mat lhs.ne0 must equal rhs.ne0"));
}

TEST_F(Refusals, UnaryOperations) {
    ggml_tensor* h = t(GGML_TYPE_F16, 4);
    // The two gelu forms take f16 as well; the operations after them take f32 only.
    accepted([&] { return checked_gelu(g, h); });
    accepted([&] { return checked_gelu_erf(g, h); });
    refused([&] { return checked_relu(g, h); }, U("operation requires a specific tensor element type"));
    refused([&] { return checked_silu(g, h); }, U("ggml_silu input must be f32"));
    refused([&] { return checked_tanh(g, h); }, U("operation requires a specific tensor element type"));
    refused([&] { return checked_sin(g, h); }, U("operation requires a specific tensor element type"));
    refused([&] { return checked_cos(g, h); }, U("operation requires a specific tensor element type"));
    refused([&] { return checked_log(g, h); }, U("ggml_log input must be f32"));
    refused([&] { return checked_sigmoid(g, h); }, U("operation requires a specific tensor element type"));
    // These wrappers share one signature, so they can be looped over as function pointers. An
    // operation with an extra parameter would not fit in this list.
    for (auto op : {checked_sin, checked_cos, checked_log, checked_sigmoid, checked_tanh, checked_relu}) {
        auto out = op(g, f32(4, 3));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->tensor->type, GGML_TYPE_F32);
        EXPECT_EQ(ggml_nelements(out->tensor), 12);
    }
    // Wrong in type and in layout; the type is reported. The next line keeps only the layout
    // fault.
    refused([&] { return checked_scale(g, permuted(t(GGML_TYPE_F16, 2, 3)), 0.5f); }, U("ggml_scale input must be f32"));
    refused([&] { return checked_scale(g, permuted(f32(2, 3)), 0.5f); }, U("operation requires contiguous input tensor"));
    // The scale factor is not checked for being finite, unlike the swoosh parameters below.
    accepted([&] { return checked_scale(g, f32(4), kInf); });
    refused([&] { return checked_swoosh(g, f32(4), 1, 0, kNaN); }, U("ggml_swoosh parameters must be finite"));
    // The infinite parameter is not what gets reported: layout is checked before the values.
    refused([&] { return checked_swoosh(g, permuted(f32(2, 3)), -kInf, 0, 0); }, U("operation requires contiguous input tensor"));
    // The largest float is still finite, and the parameters alone are tested, not what computing
    // with them may give.
    accepted([&] { return checked_swoosh(g, f32(4), std::numeric_limits<float>::max(), 0, 0); });
    refused([&] { return checked_glu(g, t(GGML_TYPE_F16, 4, 3), GGML_GLU_OP_SWIGLU, false); }, U("ggml_glu input must be f32"));
    // Permuting gives rows of 3, which could not be halved either; adjacency is checked first.
    refused([&] { return checked_glu(g, permuted(f32(4, 3)), GGML_GLU_OP_SWIGLU, false); }, U("ggml_glu input rows must hold their values adjacent"));
    refused([&] { return checked_glu(g, f32(5, 3), GGML_GLU_OP_SIGMOID, true); }, U("ggml_glu input rows must split into two halves"));
    const auto halves = checked_glu(g, f32(6, 3, 2), GGML_GLU_OP_SIGMOID, true);
    ASSERT_TRUE(halves);
    // A gated unit uses one half of each row to gate the other, so [6, 3, 2] becomes [3, 3, 2],
    // which is 18 values.
    EXPECT_EQ(halves->tensor->ne[0], 3);
    EXPECT_EQ(ggml_nelements(halves->tensor), 18);
}

TEST_F(Refusals, RopeRowsNormAndSoftmax) {
    ggml_tensor* in = f32(8, 4, 5);  // [hd, heads, T]
    // One position for each of the five steps on axis 2 of the input.
    ggml_tensor* pos = t(GGML_TYPE_I32, 5);
    auto rope = [&](RopeParams p, ggml_tensor* positions) { return checked_rope_ext(g, in, positions, p); };
    // 2^31 is also larger than ne0 = 8, but the int limit is checked first. That order matters,
    // since ggml receives n_dims as an int.
    refused([&] { return rope({.n_dims = k2p31}, pos); }, U("ggml_rope_ext n_dims exceeds ggml int boundary"));
    refused([&] { return rope({.n_dims = 10}, pos); }, U("ggml_rope_ext n_dims must be <= input.ne0"));
    // ext_factor and beta_slow may be 0, while a freq_scale of 0 is refused in the next line.
    accepted([&] { return rope({.n_dims = 8, .ext_factor = 0, .beta_slow = 0}, pos); });
    refused([&] { return rope({.n_dims = 8, .freq_scale = 0}, pos); }, U("ggml_rope_ext frequency and attention params must be positive"));
    refused([&] { return rope({.n_dims = 8, .beta_fast = kInf}, pos); }, U("ggml_rope_ext float params must be finite"));
    refused([&] { return rope({.n_dims = 8}, t(GGML_TYPE_I32, 5, 2)); }, U("ggml_rope_ext positions must be a 1d tensor"));
    refused([&] { return rope({.n_dims = 0}, f32(5)); }, U("ggml_rope_ext positions must be i32"));

    ggml_tensor* idx = t(GGML_TYPE_I32, 3);
    // The rows are 256 wide because the k-quant blocks hold 256 values, which leaves the type as
    // the reason.
    refused([&] { return checked_get_rows(g, t(GGML_TYPE_Q2_K, 256, 4), idx); },
            U("ggml_get_rows embeddings must use a supported floating-point or quantized type"));
    accepted([&] { return checked_get_rows(g, t(GGML_TYPE_Q6_K, 256, 4), idx); });
    refused([&] { return checked_get_rows(g, f32(4, 4), t(GGML_TYPE_I32, 3, 1, 1, 2)); }, U("ggml_get_rows indices.ne3 must equal 1"));

    // The index batch is wrong as well; the src type is reported first. The next case keeps only
    // the batch fault: 8 src batches are not a multiple of 3 index batches.
    refused([&] { return checked_set_rows(g, f32(8, 16, 8), t(GGML_TYPE_F16, 8, 2, 8), t(GGML_TYPE_I32, 2, 3)); },
            U("ggml_set_rows src must be f32"));
    refused([&] { return checked_set_rows(g, f32(8, 16, 8), f32(8, 2, 8), t(GGML_TYPE_I32, 2, 3)); },
            U("ggml_set_rows indices batch dims are not broadcast-compatible"));
    // The target may be quantised while the rows written into it are f32.
    accepted([&] { return checked_set_rows(g, t(GGML_TYPE_Q8_0, 32, 16), f32(32, 2), t(GGML_TYPE_I32, 2)); });

    refused([&] { return checked_norm(g, t(GGML_TYPE_F16, 4), 1e-5f); }, U("ggml_norm input must be f32"));
    // Negative zero compares equal to zero, so it is not positive. The smallest denormal is, and
    // it passes below.
    refused([&] { return checked_norm(g, f32(4), -0.0f); }, U("ggml_norm epsilon must be finite and positive"));
    accepted([&] { return checked_norm(g, f32(4), std::numeric_limits<float>::denorm_min()); });

    accepted([&] { return checked_soft_max_ext(g, f32(4, 3), nullptr, 1, 0); });
    // A positive bias is applied through the mask, so without a mask it has nothing to act on. The
    // attention wrapper keeps the same rule.
    refused([&] { return checked_soft_max_ext(g, f32(4, 3), nullptr, 1, 0.5f); }, U("ggml_soft_max_ext max_bias > 0 requires a mask tensor"));
    // The permuted mask is [4, 3] and fits the input, so its layout is the only fault.
    refused([&] { return checked_soft_max_ext(g, f32(4, 3), permuted(t(GGML_TYPE_F16, 3, 4)), 1, 0); },
            U("operation requires contiguous input tensor"));
    // The mask may have more rows (5) than the input (3).
    accepted([&] { return checked_soft_max_ext(g, f32(4, 3), t(GGML_TYPE_F16, 4, 5), 1, 0); });
    refused([&] { return checked_soft_max(g, t(GGML_TYPE_F16, 4)); }, U("ggml_soft_max input must be f32"));
}

TEST_F(Refusals, Attention) {
    // Eight query heads over two key/value heads: head counts may differ as long as they
    // broadcast.
    ggml_tensor* q = f32(64, 10, 8);
    ggml_tensor* k = f32(64, 12, 2);
    ggml_tensor* v = f32(64, 12, 2);
    auto fa = [&](ggml_tensor* qq, ggml_tensor* kk, ggml_tensor* vv, ggml_tensor* mask, float max_bias = 0,
                  float softcap = 0) { return checked_flash_attn_ext(g, qq, kk, vv, mask, 0.125f, max_bias, softcap, false); };
    refused([&] { return fa(t(GGML_TYPE_F16, 64, 10, 8), t(GGML_TYPE_I32, 64), v, nullptr); }, U("ggml_flash_attn_ext q must be f32"));
    refused([&] { return fa(q, t(GGML_TYPE_F16, 64, 12, 2), v, nullptr); }, U("ggml_flash_attn_ext requires matching k/v tensor types"));
    // The first 64 of 128 floats in each row: values are packed within a row, but rows lie 512
    // bytes apart instead of 256. Attention accepts that for k, which lets it read from a wider
    // buffer.
    ggml_tensor* padded = ggml_view_3d(operands.get(), f32(128, 12, 2), 64, 12, 2, 512, 512 * 12, 0);
    accepted([&] { return fa(q, padded, v, nullptr); });
    // Permuting gives [64, 12, 2], the right shape, but with 48 bytes between neighbouring values
    // in a row.
    refused([&] { return fa(q, permuted(f32(12, 64, 2)), v, nullptr); }, U("ggml_flash_attn_ext k requires contiguous rows"));
    refused([&] { return fa(q, k, v, nullptr, 0, kNaN); }, U("ggml_flash_attn_ext params must be finite"));
    refused([&] { return fa(q, k, v, nullptr, 0.5f); }, U("ggml_flash_attn_ext max_bias > 0 requires a mask tensor"));
    refused([&] { return fa(q, k, f32(64, 12, 4), nullptr); }, U("ggml_flash_attn_ext k/v ne2 dimensions must match"));
    // Three mask batches do not divide the 8 query heads.
    refused([&] { return fa(q, k, v, t(GGML_TYPE_F16, 12, 10, 3)); }, U("ggml_flash_attn_ext mask batch dims are not broadcast-compatible"));
    refused([&] { return fa(q, k, v, f32(12, 10)); }, U("ggml_flash_attn_ext mask must be f16"));
    // The mask is [keys, queries], here 12 by 10, with no head axis, so it serves all heads.
    auto prec = fa(q, k, v, t(GGML_TYPE_F16, 12, 10));
    ASSERT_TRUE(prec);

    ggml_tensor* qu = f32(16, 10, 2);
    ggml_tensor* kr = f32(16, 10, 2);
    // With 10 queries and 10 keys the relative offsets run from -9 to 9, so r needs 10 + 10 - 1 =
    // 19 rows; 20 is refused.
    refused([&] { return checked_flash_attn_rel_pos(g, qu, qu, kr, f32(16, 20, 2), kr, nullptr, 1); },
            U("ggml_flash_attn_rel_pos r length must equal Nq + Nk - 1"));
    accepted([&] { return checked_flash_attn_rel_pos(g, qu, qu, kr, f32(16, 19, 2), kr, nullptr, 1); });
    // The padded k that checked_flash_attn_ext accepts is refused here, since this operation wants
    // no gap between rows. Its sizes do not match either, but the layout is reported.
    refused([&] { return checked_flash_attn_rel_pos(g, qu, qu, padded, f32(16, 19, 2), kr, nullptr, 1); },
            U("operation requires contiguous tensor rows"));
    refused([&] { return checked_flash_attn_rel_pos(g, qu, qu, kr, f32(16, 19, 2), kr, f32(9, 10), 1); },
            U("ggml_flash_attn_rel_pos mask.ne0 must cover key sequence"));
    // The mask type differs between the two attention wrappers: f16 is refused here and required
    // by checked_flash_attn_ext.
    refused([&] { return checked_flash_attn_rel_pos(g, qu, qu, kr, f32(16, 19, 2), kr, t(GGML_TYPE_F16, 10, 10), 1); },
            U("operation requires a specific tensor element type"));
    // Setting the field is enough to take the Metal branch, because these checks read the kind
    // stored in the graph. The test needs no Metal device.
    g.backend_kind = GraphBackendKind::Metal;
    // r has 10 rows instead of 19, so the backend is checked before the shapes.
    refused([&] { return checked_flash_attn_rel_pos(g, qu, qu, kr, kr, kr, nullptr, 1); },
            "ggml_flash_attn_rel_pos is CPU-only; backend=Metal must keep the naive mul_mat + rel_shift fallback");
    ggml_tensor* q160 = f32(160, 4);
    ggml_tensor* k160 = f32(160, 4);
    // On Metal the head size must be one of a fixed set. Callers can ask
    // flash_attn_head_dim_supported beforehand and choose the plain path, rather than run into
    // this error.
    EXPECT_EQ(fa(q160, k160, k160, nullptr).error().kind, GraphErrorKind::MetalFlashAttnHeadDim);
    EXPECT_FALSE(flash_attn_head_dim_supported(g, 160));
    EXPECT_TRUE(flash_attn_head_dim_supported(g, 576));
    g.backend_kind = GraphBackendKind::Gpu;
    refused([&] { return fa(q, t(GGML_TYPE_Q8_0, 64, 12, 2), t(GGML_TYPE_Q8_0, 64, 12, 2), nullptr); },
            U("ggml_flash_attn_ext q8_0 KV is only supported on CPU/Metal in phase 1"));
    // The same head size of 160 passes on Gpu, so the limit is Metal's own, while the q8_0 refusal
    // above holds for Gpu.
    accepted([&] { return fa(q160, k160, k160, nullptr); });
}

TEST_F(Refusals, ConvolutionsAndBlocks) {
    // Width 3, 4 input channels, 8 output channels. The input has 20 frames of the same 4
    // channels.
    ggml_tensor* kernel = f32(3, 4, 8);
    ggml_tensor* input = f32(20, 4, 1);
    refused([&] { return checked_conv_1d(g, kernel, input, k2p31, 0, 1); }, U("conv stride exceeds ggml int boundary"));
    refused([&] { return checked_conv_1d(g, kernel, input, 0, 0, 1); }, U("conv stride must be positive"));
    refused([&] { return checked_conv_1d(g, kernel, input, 1, 0, 0); }, U("conv dilation must be positive"));
    // No element type is checked for 1-D: an f16 input goes to ggml as it is.
    auto f16_input = checked_conv_1d(g, t(GGML_TYPE_F16, 3, 4, 8), t(GGML_TYPE_F16, 20, 4, 1), 1, 1, 1);
    // Either outcome is fine, as long as the wrapper itself does not refuse the type.
    EXPECT_TRUE(f16_input || f16_input.error().kind == GraphErrorKind::TensorAllocationFailed);
    ggml_tensor* k2 = f32(3, 3, 1, 4);
    ggml_tensor* img = f32(10, 10, 1, 1);
    refused([&] { return checked_conv_2d(g, k2, t(GGML_TYPE_F16, 10, 10), {}); }, U("operation requires a specific tensor element type"));
    refused([&] { return checked_conv_2d(g, t(GGML_TYPE_Q8_0, 32, 3), img, {}); }, U("operation input type is unsupported"));
    // The padding is too large as well; the stride is reported.
    refused([&] { return checked_conv_2d(g, k2, img, {.s0 = 1, .s1 = k2p31, .p0 = k2p31}); }, U("conv stride exceeds ggml int boundary"));
    refused([&] { return checked_conv_2d_dw_direct(g, f32(3, 3, 1, 4), f32(10, 10, 4), {.d1 = 0}); }, U("conv dilation must be positive"));

    ConvStepLabels labels{"audiotok_conv1", "audiotok_conv1_bias", "audiotok_conv1_gelu"};
    auto relu = conv_bias_activation(g, ConvKind::Conv1d, kernel, input, {}, f32(1, 8), 2, labels);
    ASSERT_TRUE(relu);
    // With the default parameters a kernel of 3 over 20 frames gives 20 - 3 + 1 = 18. The bias [1,
    // 8] has one value per output channel and is repeated over the frames.
    EXPECT_EQ(relu->tensor->ne[0], 18);
    // Seven bias values cannot cover 8 channels, so the convolution succeeds and the second step
    // fails under its own label.
    auto no_broadcast = conv_bias_activation(g, ConvKind::Conv1d, kernel, input, {}, f32(1, 7), 0, labels);
    ASSERT_FALSE(no_broadcast);
    EXPECT_STREQ(no_broadcast.error().label, "audiotok_conv1_bias");
    EXPECT_EQ(no_broadcast.error().error.to_string(), U("ggml_add rhs cannot broadcast to lhs shape"));
    g.allocation_started = true;
    auto frozen = conv_bias_activation(g, ConvKind::Conv2d, k2, img, {}, f32(1, 1, 4), 0, labels);
    ASSERT_FALSE(frozen);
    EXPECT_STREQ(frozen.error().label, "audiotok_conv1");
    // For a frozen graph the reason field holds just the operation's name; to_string puts it in
    // brackets at the end of the sentence.
    EXPECT_EQ(frozen.error().error.reason, std::string("ggml_conv_2d"));
}

// The errors are built directly, without a runner or graph, to fix their exact text.
TEST(GraphErrorText, FieldRenderings) {
    EXPECT_EQ(graph_error::physical_memory_admission("ggml-metadata-context", "stage: refused").to_string(),
              "native physical-memory admission failed during ggml-metadata-context: stage: refused");
    EXPECT_EQ(graph_error::status_error(GraphErrorKind::UnknownStatus, -9).to_string(), "ggml cpu graph returned unknown status=-9");
    EXPECT_EQ(graph_error::context_init_failed(1048576).to_string(), "ggml cpu graph context initialization failed (bytes=1048576)");
    // The general fields take a meaning from the kind. Here text and text_b are the expected
    // provider and id, text_c and text_d the actual ones. flag_a is the expected scheduler state,
    // and the actual one is left at its default, which prints as false.
    GgmlCpuGraphError identity{.kind = GraphErrorKind::RunnerIdentityChanged, .text = "cuda", .flag_a = true,
                               .text_b = "CUDA0", .text_c = "cpu", .text_d = "CPU"};
    EXPECT_EQ(identity.to_string(),
              "ggml cpu graph runner identity changed: expected provider=cuda stable_id=CUDA0 scheduler=true, actual "
              "provider=cpu stable_id=CPU scheduler=false");
    // An optional field that is set prints as Some(...), and one left unset prints as None.
    GgmlCpuGraphError placement{.kind = GraphErrorKind::RunnerPlacementChanged, .opt_a = "gpu"};
    EXPECT_EQ(placement.to_string(), "ggml cpu graph runner placement changed: expected=Some(gpu), actual=None");
    EXPECT_EQ(graph_error::metal_flash_attn_head_dim(160, {32, 40}).to_string(),
              "ggml_flash_attn_ext head_dim=160 is not in the Metal backend's supported set [32, 40] (see "
              "ggml-metal-device.m FLASH_ATTN_EXT support check); use the naive attention fallback for this head_dim on "
              "Metal");
}

}  // namespace
}  // namespace vestral::ggml_runtime
