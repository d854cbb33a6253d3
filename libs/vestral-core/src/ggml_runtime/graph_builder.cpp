/*
 * Forwards each graph-building call to a checked function on the one runner graph the builder
 * refers to, and turns the outcome into a plain tensor pointer or a bool. Operations run through
 * the header's `step`, marks and uploads through its `check`, and both hand a refusal to `keep`.
 * The shared state is `failure_`: once set it is not replaced or cleared, and later operations are
 * not run at all. A refused step yields the inert tensor, not null, so a caller learns of the
 * failure only from `status()`, `ok()` or `result()`.
 */
#include "ggml_runtime/graph_builder.h"

#include <array>
#include <cstring>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"

namespace vestral::ggml_runtime {

// The header zero-initialises `inert_`, so its data and view source are null. The lengths are set
// to 1 because zeros would give an element count of 0 and a zero divisor to code that divides by a
// dimension. With one f32 element, the stride is 4 bytes in each dimension.
GraphBuilder::GraphBuilder(RunnerGraph& graph) : graph_(graph) {
    inert_.type = GGML_TYPE_F32;
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        inert_.ne[i] = 1;
        inert_.nb[i] = sizeof(float);
    }
    // One byte less than the array is copied, so the zero from the initialisation still ends the
    // string.
    std::strncpy(inert_.name, "inert", sizeof(inert_.name) - 1);
}

// Hands out a copy of the failure, so it can be asked repeatedly without changing the builder.
std::expected<void, LabelledGraphError> GraphBuilder::status() const {
    if (failure_) return std::unexpected(*failure_);
    return {};
}

// A failed builder returns its first error whatever `tensor` is, so the inert tensor does not
// leave as a result. Otherwise the handle pairs the tensor with the graph's context.
Labelled<TensorHandle> GraphBuilder::result(ggml_tensor* tensor) const {
    if (failure_) return std::unexpected(*failure_);
    return TensorHandle{tensor, graph_.context};
}

// Only the first error is stored, since later ones would merely follow from it. The inert tensor
// is returned so that `step` can pass it straight on.
ggml_tensor* GraphBuilder::keep(const char* label, GgmlCpuGraphError error) {
    if (!failure_) failure_.emplace(LabelledGraphError{label, std::move(error)});
    return &inert_;
}

// For errors that already carry a label of their own, such as one passed up from a nested routine.
void GraphBuilder::fail(LabelledGraphError error) {
    if (!failure_) failure_.emplace(std::move(error));
}

// Lets model code reject a shape or setting by its own test, with the same first-failure rule as a
// refused operation. The tensor that `keep` returns is not needed here.
void GraphBuilder::refuse(const char* label, const char* reason) { keep(label, graph_error::unsupported(reason)); }

void GraphBuilder::refuse(const char* label, std::string reason) {
    keep(label, graph_error::unsupported(std::move(reason)));
}

// The argument is evaluated before this call, so unlike an operation in `step` the lookup itself
// runs even on a failed builder; its outcome, error included, is then dropped.
ggml_tensor* GraphBuilder::take(std::expected<ggml_tensor*, LabelledGraphError> value) {
    if (failure_) return &inert_;
    if (!value) {
        failure_.emplace(std::move(value.error()));
        return &inert_;
    }
    return *value;
}

// Wraps a checked call in a lambda for `step`. It relies on the enclosing method having a
// parameter called `label`, and on `call` naming the graph `g`. Capturing by reference is sound
// because `step` runs the lambda before it returns and does not store it. On a failed builder
// `call` is not evaluated, so the inert tensor does not reach a checked operation through here.
#define VESTRAL_BUILDER_STEP(call) step(label, [&](RunnerGraph& g) { return call; })

// Chained use shows the scheme: if this add is refused under "a", a following mul under "b" gets
// the inert tensor as operand, skips its own work, and `status()` still reports "a".
ggml_tensor* GraphBuilder::add(ggml_tensor* a, ggml_tensor* b, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_add(g, a, b));
}
ggml_tensor* GraphBuilder::sub(ggml_tensor* a, ggml_tensor* b, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_sub(g, a, b));
}
ggml_tensor* GraphBuilder::mul(ggml_tensor* a, ggml_tensor* b, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_mul(g, a, b));
}
ggml_tensor* GraphBuilder::div(ggml_tensor* a, ggml_tensor* b, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_div(g, a, b));
}
// `f32_precision` is false unless the caller asks for it, through the default in the header.
ggml_tensor* GraphBuilder::mul_mat(ggml_tensor* a, ggml_tensor* b, const char* label, bool f32_precision) {
    return VESTRAL_BUILDER_STEP(checked_mul_mat(g, a, b, f32_precision));
}
ggml_tensor* GraphBuilder::scale(ggml_tensor* x, float factor, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_scale(g, x, factor));
}

// The one-input operations add no rules of their own; which shapes and types are accepted is
// decided in the checked functions alone.
ggml_tensor* GraphBuilder::cos(ggml_tensor* x, const char* label) { return VESTRAL_BUILDER_STEP(checked_cos(g, x)); }
ggml_tensor* GraphBuilder::sin(ggml_tensor* x, const char* label) { return VESTRAL_BUILDER_STEP(checked_sin(g, x)); }
ggml_tensor* GraphBuilder::log(ggml_tensor* x, const char* label) { return VESTRAL_BUILDER_STEP(checked_log(g, x)); }
ggml_tensor* GraphBuilder::sqr(ggml_tensor* x, const char* label) { return VESTRAL_BUILDER_STEP(checked_sqr(g, x)); }
ggml_tensor* GraphBuilder::sqrt(ggml_tensor* x, const char* label) { return VESTRAL_BUILDER_STEP(checked_sqrt(g, x)); }
ggml_tensor* GraphBuilder::mean(ggml_tensor* x, const char* label) { return VESTRAL_BUILDER_STEP(checked_mean(g, x)); }
ggml_tensor* GraphBuilder::gelu(ggml_tensor* x, const char* label) { return VESTRAL_BUILDER_STEP(checked_gelu(g, x)); }
ggml_tensor* GraphBuilder::gelu_erf(ggml_tensor* x, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_gelu_erf(g, x));
}
ggml_tensor* GraphBuilder::relu(ggml_tensor* x, const char* label) { return VESTRAL_BUILDER_STEP(checked_relu(g, x)); }
ggml_tensor* GraphBuilder::silu(ggml_tensor* x, const char* label) { return VESTRAL_BUILDER_STEP(checked_silu(g, x)); }
ggml_tensor* GraphBuilder::tanh(ggml_tensor* x, const char* label) { return VESTRAL_BUILDER_STEP(checked_tanh(g, x)); }
ggml_tensor* GraphBuilder::sigmoid(ggml_tensor* x, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_sigmoid(g, x));
}
// Offset, bias and slope are three floats in a row, so swapped arguments compile without
// complaint; keep this order at each call.
ggml_tensor* GraphBuilder::swoosh(ggml_tensor* x, float offset, float bias, float slope, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_swoosh(g, x, offset, bias, slope));
}

ggml_tensor* GraphBuilder::glu(ggml_tensor* x, ggml_glu_op op, bool swapped, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_glu(g, x, op, swapped));
}

ggml_tensor* GraphBuilder::norm(ggml_tensor* x, float epsilon, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_norm(g, x, epsilon));
}
ggml_tensor* GraphBuilder::rms_norm(ggml_tensor* x, float epsilon, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_rms_norm(g, x, epsilon));
}
ggml_tensor* GraphBuilder::soft_max(ggml_tensor* x, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_soft_max(g, x));
}
// `scale` comes before `max_bias`; both are floats, so the compiler won't catch a swap.
ggml_tensor* GraphBuilder::soft_max_ext(ggml_tensor* x, ggml_tensor* mask, float scale, float max_bias,
                                        const char* label) {
    return VESTRAL_BUILDER_STEP(checked_soft_max_ext(g, x, mask, scale, max_bias));
}
ggml_tensor* GraphBuilder::rope(ggml_tensor* x, ggml_tensor* positions, const RopeParams& params, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_rope_ext(g, x, positions, params));
}
ggml_tensor* GraphBuilder::get_rows(ggml_tensor* table, ggml_tensor* indices, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_get_rows(g, table, indices));
}
// The destination comes first here, while `cpy` takes the source first.
ggml_tensor* GraphBuilder::set_rows(ggml_tensor* dst, ggml_tensor* src, ggml_tensor* indices, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_set_rows_side_effect(g, dst, src, indices));
}
ggml_tensor* GraphBuilder::argmax_first(ggml_tensor* x, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_argmax_first(g, x));
}

// Lengths follow ggml's order, with ne0 the innermost dimension. A reshape keeps the element
// count: 12 values can become ne0 = 4, ne1 = 3, but not 4 by 4.
ggml_tensor* GraphBuilder::reshape_1d(ggml_tensor* x, uint64_t ne0, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_reshape_1d(g, x, ne0));
}
ggml_tensor* GraphBuilder::reshape_2d(ggml_tensor* x, uint64_t ne0, uint64_t ne1, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_reshape_2d(g, x, ne0, ne1));
}
ggml_tensor* GraphBuilder::reshape_3d(ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t ne2, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_reshape_3d(g, x, ne0, ne1, ne2));
}
ggml_tensor* GraphBuilder::reshape_4d(ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t ne2, uint64_t ne3,
                                      const char* label) {
    return VESTRAL_BUILDER_STEP(checked_reshape_4d(g, x, ne0, ne1, ne2, ne3));
}
// Offsets and strides of the view methods are bytes, as in ggml, not elements: skipping 10 f32
// values takes an offset of 40.
ggml_tensor* GraphBuilder::view_1d(ggml_tensor* x, uint64_t ne0, uint64_t offset, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_view_1d(g, x, ne0, offset));
}
ggml_tensor* GraphBuilder::view_2d(ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t nb1, uint64_t offset,
                                   const char* label) {
    return VESTRAL_BUILDER_STEP(checked_view_2d(g, x, ne0, ne1, nb1, offset));
}
// The strides come before the offset, and all are uint64_t like the lengths, so only the argument
// order tells them apart.
ggml_tensor* GraphBuilder::view_3d(ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t ne2, uint64_t nb1, uint64_t nb2,
                                   uint64_t offset, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_view_3d(g, x, ne0, ne1, ne2, nb1, nb2, offset));
}
ggml_tensor* GraphBuilder::view_4d(ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t ne2, uint64_t ne3, uint64_t nb1,
                                   uint64_t nb2, uint64_t nb3, uint64_t offset, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_view_4d(g, x, ne0, ne1, ne2, ne3, nb1, nb2, nb3, offset));
}
// Takes the same arguments as `view_4d` but goes to a separate checked function, because here a
// stride may be smaller than a row. Windows of 4 f32 values taken every 2 values have nb1 = 8
// although each row spans 16 bytes, so neighbours share two values.
ggml_tensor* GraphBuilder::window_view_4d(ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t ne2, uint64_t ne3,
                                          uint64_t nb1, uint64_t nb2, uint64_t nb3, uint64_t offset, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_window_view_4d(g, x, ne0, ne1, ne2, ne3, nb1, nb2, nb3, offset));
}
// As in ggml, each argument says where that source dimension goes: 0, 2, 1, 3 swaps the two middle
// ones. Only the strides change, so code needing elements in order must follow with `cont` or
// `contiguous`.
ggml_tensor* GraphBuilder::permute(ggml_tensor* x, uint32_t ax0, uint32_t ax1, uint32_t ax2, uint32_t ax3,
                                   const char* label) {
    return VESTRAL_BUILDER_STEP(checked_permute(g, x, ax0, ax1, ax2, ax3));
}
ggml_tensor* GraphBuilder::transpose(ggml_tensor* x, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_transpose(g, x));
}
ggml_tensor* GraphBuilder::cont(ggml_tensor* x, const char* label) { return VESTRAL_BUILDER_STEP(checked_cont(g, x)); }
ggml_tensor* GraphBuilder::contiguous(ggml_tensor* x, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_contiguous(g, x));
}
// Copies into the existing tensor `dst`, source first.
ggml_tensor* GraphBuilder::cpy(ggml_tensor* src, ggml_tensor* dst, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_cpy(g, src, dst));
}
// No target type is passed; the checked function decides it.
ggml_tensor* GraphBuilder::cast(ggml_tensor* x, const char* label) { return VESTRAL_BUILDER_STEP(checked_cast(g, x)); }
ggml_tensor* GraphBuilder::concat(ggml_tensor* a, ggml_tensor* b, uint32_t axis, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_concat(g, a, b, axis));
}
// `target` lends only its shape; its values are not read. `repeat_4d` takes the lengths directly
// instead.
ggml_tensor* GraphBuilder::repeat(ggml_tensor* x, ggml_tensor* target, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_repeat(g, x, target));
}
ggml_tensor* GraphBuilder::repeat_4d(ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t ne2, uint64_t ne3,
                                     const char* label) {
    return VESTRAL_BUILDER_STEP(checked_repeat_4d(g, x, ne0, ne1, ne2, ne3));
}

// The two zeros fill the parameters between `scale` and `f32_precision`, which this method does
// not expose. Code needing other values has to call the checked function through `step`.
ggml_tensor* GraphBuilder::flash_attn_ext(ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                          float scale, const char* label, bool f32_precision) {
    return VESTRAL_BUILDER_STEP(checked_flash_attn_ext(g, q, k, v, mask, scale, 0.0f, 0.0f, f32_precision));
}
// `r` sits between the key and the value tensor, and there are two queries; all are plain tensor
// pointers, so the order matters.
ggml_tensor* GraphBuilder::flash_attn_rel_pos(ggml_tensor* q_u, ggml_tensor* q_v, ggml_tensor* k, ggml_tensor* r,
                                              ggml_tensor* v, ggml_tensor* mask, float scale, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_flash_attn_rel_pos(g, q_u, q_v, k, r, v, mask, scale));
}
// The kernel precedes the input, as in ggml. Stride, padding and dilation share one type and must
// keep this order.
ggml_tensor* GraphBuilder::conv_1d(ggml_tensor* kernel, ggml_tensor* x, uint64_t stride, uint64_t padding,
                                   uint64_t dilation, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_conv_1d(g, kernel, x, stride, padding, dilation));
}
ggml_tensor* GraphBuilder::conv_2d(ggml_tensor* kernel, ggml_tensor* x, const Conv2dParams& params, const char* label) {
    return VESTRAL_BUILDER_STEP(checked_conv_2d(g, kernel, x, params));
}
ggml_tensor* GraphBuilder::conv_2d_dw(ggml_tensor* kernel, ggml_tensor* x, const Conv2dParams& params,
                                      const char* label) {
    return VESTRAL_BUILDER_STEP(checked_conv_2d_dw_direct(g, kernel, x, params));
}
ggml_tensor* GraphBuilder::conv_2d_dw_channels(ggml_tensor* kernel, ggml_tensor* x, const Conv2dParams& params,
                                               const char* label) {
    return VESTRAL_BUILDER_STEP(checked_conv_2d_dw_direct_channels(g, kernel, x, params));
}

// The list's backing array lives until the caller's full expression ends and `step` runs at once,
// so the span is valid while it is used.
ggml_tensor* GraphBuilder::new_tensor(ggml_type type, std::initializer_list<uint64_t> dims, const char* name,
                                      const char* label) {
    return VESTRAL_BUILDER_STEP(runner_new_tensor(g, type, std::span<const uint64_t>(dims.begin(), dims.end()), name));
}

#undef VESTRAL_BUILDER_STEP

ggml_tensor* GraphBuilder::new_input(ggml_type type, std::initializer_list<uint64_t> dims, const char* name, const char* label) {
    ggml_tensor* t = new_tensor(type, dims, name, label);
    // If creation was refused, `t` is the inert tensor, but `check` then returns before touching
    // it, so it isn't flagged as an input and the creation error remains the one kept.
    set_input({t}, label);
    return t;
}

// The entry checks run once for the whole list and refuse a poisoned or already allocated graph,
// because the allocator has to see the input flag when it plans memory. An empty list passes if
// those checks do.
bool GraphBuilder::set_input(std::span<ggml_tensor* const> tensors, const char* label) {
    return check(label, [&](RunnerGraph& g) -> Checked {
        if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return ok;
        for (ggml_tensor* t : tensors) {
            if (t != nullptr) ggml_set_input(t);
        }
        return {};
    });
}

// Must also come before allocation; the checked function refuses later calls.
bool GraphBuilder::set_output(ggml_tensor* x, const char* label) {
    return check(label, [&](RunnerGraph& g) { return checked_set_output(g, x); });
}

// Roots are expanded in the order they were marked and ahead of the outputs, so the order of these
// calls shapes the order of computation.
bool GraphBuilder::side_effect(ggml_tensor* x, const char* label) {
    return check(label, [&](RunnerGraph& g) { return mark_side_effect_root(g, x); });
}

// Shares the root list, and so the ordering, with `side_effect`, but leaves the lifecycle's record
// of roots alone.
bool GraphBuilder::expand_first(ggml_tensor* x, const char* label) {
    return check(label, [&](RunnerGraph& g) { return mark_side_effect_root_plain(g, x); });
}

// False means either that this upload failed or that the builder had failed before, in which case
// no data was written.
bool GraphBuilder::upload_f32(ggml_tensor* x, std::span<const float> values, const char* name, const char* label) {
    return check(label, [&](RunnerGraph& g) { return upload_f32_input(g, x, values, name); });
}

bool GraphBuilder::upload_i32(ggml_tensor* x, std::span<const std::int32_t> values, const char* name, const char* label) {
    return check(label, [&](RunnerGraph& g) { return upload_i32_input(g, x, values, name); });
}

// Each integer is the raw half-precision pattern, not a number to convert: 1.0 is passed as
// 0x3C00, and passing 1 would mean a tiny subnormal.
bool GraphBuilder::upload_f16(ggml_tensor* x, std::span<const std::uint16_t> values, const char* name, const char* label) {
    return check(label, [&](RunnerGraph& g) { return upload_f16_input(g, x, values, name); });
}

}  // namespace vestral::ggml_runtime
