/*
 * Adds reshape, view, copy, cast, concat, repeat and permute nodes to a ggml graph after testing
 * their arguments, so that a bad shape comes back as an error value instead of reaching ggml,
 * whose own asserts end the process. A typical function runs entry_checks, tests type and layout,
 * does its size arithmetic with overflow detection, and passes the new node to graph_result. The
 * views share view_prelude and view_span, which work in bytes and in units of an element or a q8_0
 * block. At the end, composite helpers chain several steps through a GraphBuilder.
 */
#include "ggml_runtime/checked_ops/layout.h"

#include <algorithm>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/graph_builder.h"

namespace vestral::ggml_runtime {

namespace {

// Error wording for one rank of reshape: `overflow` for a product of dims that does not fit 64
// bits, `mismatch` for a product that differs from the tensor's element count. Callers fill it by
// position, so the field order matters.
struct ReshapeTexts {
    const char* label;
    const char* overflow;
    const char* mismatch;
};

// Shared by ranks 2 to 4; dims must not be empty, as dims[0] is read at once. The result shares
// x's data, which is why x must be contiguous. For an x of 6 elements, {2, 3} gives target 6 and
// passes, while {4, 2} gives 8 and is refused.
CheckedTensor reshape(RunnerGraph& graph, ggml_tensor* x, std::span<const uint64_t> dims, const ReshapeTexts& t) {
    if (auto c = entry_checks(graph, t.label, {x}); !c) return std::unexpected(c.error());
    if (auto c = require_contiguous_operand(x, t.label); !c) return std::unexpected(c.error());
    uint64_t target = dims[0];
    for (size_t i = 1; i < dims.size(); ++i) {
        if (__builtin_mul_overflow(target, dims[i], &target)) return refuse(t.overflow);
    }
    int64_t count = ggml_nelements(x);
    // Tested before the cast, which would turn a negative count into a huge unsigned one.
    if (count < 0) return refuse("tensor element count exceeds usize boundary");
    // This comes before check_caller_dims, so a zero extent on a non-empty tensor is reported as a
    // count mismatch.
    if (target != static_cast<uint64_t>(count)) return refuse(t.mismatch);
    if (auto c = check_caller_dims(dims); !c) return std::unexpected(c.error());
    auto ne = [&](size_t i) { return static_cast<int64_t>(dims[i]); };
    ggml_tensor* out = nullptr;
    switch (dims.size()) {
        case 1: out = ggml_reshape_1d(graph.context, x, ne(0)); break;
        case 2: out = ggml_reshape_2d(graph.context, x, ne(0), ne(1)); break;
        case 3: out = ggml_reshape_3d(graph.context, x, ne(0), ne(1), ne(2)); break;
        default: out = ggml_reshape_4d(graph.context, x, ne(0), ne(1), ne(2), ne(3)); break;
    }
    return graph_result(graph, out, t.label);
}

// Types that a view can address one element at a time. Block-quantised types are left out, since
// an element offset could land inside a block; view_prelude admits q8_0 separately.
bool view_type(ggml_type t) { return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_I32; }

// Error wording for one kind of view. `blocks` is also a switch: view_prelude accepts a q8_0
// source only when it is set.
struct ViewTexts {
    const char* label;
    const char* type;
    const char* align;
    const char* shape;
    const char* span;
    const char* exceeds;
    const char* blocks = nullptr;  // views that may take q8_0 planes
};

// Span end = offset + sum((n_i - 1) * stride_i) + es; the first product has its own overflow text.
std::expected<uint64_t, GgmlCpuGraphError> view_span(uint64_t offset, std::span<const uint64_t> ne,
                                                     std::span<const uint64_t> strides, const ViewTexts& t) {
    // For an f32 view of 2 x 3 with a row stride of 16 and offset 8, the end is 8 + 1*4 + 2*16 + 4
    // = 48 bytes. The strides need not be packed, so multiplying the extents would not give the
    // reach.
    uint64_t end = offset;
    for (size_t i = 0; i < ne.size(); ++i) {
        uint64_t part;
        // A zero extent adds nothing here; without the test, ne[i] - 1 would wrap to the largest
        // 64-bit value.
        if (__builtin_mul_overflow(ne[i] == 0 ? 0 : ne[i] - 1, strides[i], &part)) return refuse(i == 0 ? t.shape : t.span);
        if (__builtin_add_overflow(end, part, &end)) return refuse(t.span);
    }
    // The sum so far is where the last unit starts; strides[0] is the unit's own size and moves
    // the end past it.
    if (__builtin_add_overflow(end, strides[0], &end)) return refuse(t.span);
    return end;
}

constexpr ViewTexts kView2d{"ggml_view_2d", "ggml_view_2d input type is unsupported",
                           "ggml_view_2d offset must align to tensor element size", "ggml_view_2d shape overflows usize",
                           "ggml_view_2d span overflows usize", "ggml_view_2d span exceeds source tensor bytes"};
constexpr ViewTexts kView3d{"ggml_view_3d", "ggml_view_3d input type is unsupported",
                           "ggml_view_3d offset must align to tensor element size", "ggml_view_3d shape overflows usize",
                           "ggml_view_3d span overflows usize", "ggml_view_3d span exceeds source tensor bytes",
                           "ggml_view_3d of q8_0 must hold whole 32-element blocks"};
constexpr ViewTexts kView4d{"ggml_view_4d", "ggml_view_4d input type is unsupported",
                           "ggml_view_4d offset must align to tensor element size", "ggml_view_4d shape overflows usize",
                           "ggml_view_4d span overflows usize", "ggml_view_4d span exceeds source tensor bytes",
                           "ggml_view_4d of q8_0 must hold whole 32-element blocks"};
// Same wording as kView4d but with `blocks` left null, so window views refuse q8_0.
constexpr ViewTexts kWindowView4d{kView4d.label, kView4d.type, kView4d.align, kView4d.shape, kView4d.span, kView4d.exceeds};

// A 4-D view's reach within its source (extents in the view's units), then its extents in elements
// as a caller may give them.
Checked view_4d_reach(ggml_tensor* src, std::span<const uint64_t> ne, std::span<const uint64_t> strides, uint64_t offset,
                      std::span<const uint64_t> dims) {
    auto end = view_span(offset, ne, strides, kView4d);
    if (!end) return std::unexpected(end.error());
    // Both sides are bytes counted from the start of src, so the offset is already included in the
    // end. `ne` counts units and `dims` elements: for a q8_0 row of 64 elements, ne[0] is 2 and
    // dims[0] is 64.
    if (*end > ggml_nbytes(src)) return refuse(kView4d.exceeds);
    return check_caller_dims(dims);
}

// What a view's first extent, offset and strides count in: an element, or a q8_0 block of 32.
struct ViewUnit {
    // Size of one unit: 4 for f32, 34 for a q8_0 block, which holds 32 one-byte values and a
    // two-byte scale.
    uint64_t bytes;
    // Elements in one unit: 1 for plain types, 32 for q8_0.
    uint64_t elements;
};

// Common start of the 2-D, 3-D, 4-D and window views. It refuses a source that is not contiguous
// and returns the unit in which the caller then does its stride and span arithmetic.
std::expected<ViewUnit, GgmlCpuGraphError> view_prelude(RunnerGraph& graph, ggml_tensor* src, const ViewTexts& t) {
    if (auto c = entry_checks(graph, t.label, {src}); !c) return std::unexpected(c.error());
    if (auto c = require_contiguous_operand(src, t.label); !c) return std::unexpected(c.error());
    // Must precede the view_type test, which would refuse q8_0.
    if (t.blocks != nullptr && src->type == GGML_TYPE_Q8_0) {
        return ViewUnit{ggml_type_size(src->type), static_cast<uint64_t>(ggml_blck_size(src->type))};
    }
    if (!view_type(src->type)) return refuse(t.type);
    auto es = element_width(src->type);
    if (!es) return std::unexpected(es.error());
    return ViewUnit{*es, 1};
}

// ne0 in the view's units; a view whose row, strides or offset split a block is refused, as no
// kernel reads part of one.
std::expected<uint64_t, GgmlCpuGraphError> units_of_row(const ViewUnit& u, uint64_t ne0, std::initializer_list<uint64_t> byte_steps,
                                                        const ViewTexts& t) {
    // Plain types need no conversion; their offset is tested by the callers.
    if (u.elements == 1) return ne0;
    // With q8_0, ne0 = 64, a row stride of 68 and offset 34 pass and give 2 units, while ne0 = 40
    // is refused. t.blocks cannot be null at this point, because view_prelude returns a
    // multi-element unit only when it is set.
    const bool whole = ne0 % u.elements == 0 && std::ranges::all_of(byte_steps, [&](uint64_t b) { return b % u.bytes == 0; });
    if (!whole) return refuse(t.blocks);
    return ne0 / u.elements;
}

}  // namespace

// Flattens x, so ne0 must equal the whole element count. It does not go through reshape(), as
// there is no product that could overflow.
CheckedTensor checked_reshape_1d(RunnerGraph& graph, ggml_tensor* x, uint64_t ne0) {
    if (auto c = entry_checks(graph, "ggml_reshape_1d", {x}); !c) return std::unexpected(c.error());
    if (auto c = require_contiguous_operand(x, "ggml_reshape_1d"); !c) return std::unexpected(c.error());
    int64_t count = ggml_nelements(x);
    if (count < 0) return refuse("tensor element count exceeds usize boundary");
    if (ne0 != static_cast<uint64_t>(count)) return refuse("tensor shape element count mismatch");
    // Reached with zero only when x itself is empty, since the count has already matched.
    if (ne0 == 0) return refuse("tensor shape dimensions must be positive");
    return graph_result(graph, ggml_reshape_1d(graph.context, x, static_cast<int64_t>(ne0)), "ggml_reshape_1d");
}

CheckedTensor checked_reshape_2d(RunnerGraph& g, ggml_tensor* x, uint64_t ne0, uint64_t ne1) {
    uint64_t dims[] = {ne0, ne1};
    return reshape(g, x, dims, {"ggml_reshape_2d", "reshape_2d target shape overflows usize", "reshape_2d target shape element count mismatch"});
}

CheckedTensor checked_reshape_3d(RunnerGraph& g, ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t ne2) {
    uint64_t dims[] = {ne0, ne1, ne2};
    return reshape(g, x, dims, {"ggml_reshape_3d", "reshape_3d target shape overflows usize", "reshape_3d target shape element count mismatch"});
}

// The mismatch text here is the general one that checked_reshape_1d uses, without the reshape_4d
// prefix; keep that in mind when matching on messages.
CheckedTensor checked_reshape_4d(RunnerGraph& g, ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t ne2, uint64_t ne3) {
    uint64_t dims[] = {ne0, ne1, ne2, ne3};
    return reshape(g, x, dims, {"ggml_reshape_4d", "reshape_4d target shape overflows usize", "tensor shape element count mismatch"});
}

// Takes ne0 in elements but offset in bytes.
CheckedTensor checked_view_1d(RunnerGraph& graph, ggml_tensor* src, uint64_t ne0, uint64_t offset) {
    if (auto c = entry_checks(graph, "ggml_view_1d", {src}); !c) return std::unexpected(c.error());
    if (auto c = require_contiguous_operand(src, "ggml_view_1d"); !c) return std::unexpected(c.error());
    if (!view_type(src->type)) return refuse("ggml_view_1d input type is unsupported");
    auto es = element_width(src->type);
    if (!es) return std::unexpected(es.error());
    if (offset % *es != 0) return refuse("ggml_view_1d offset must align to tensor element size");
    uint64_t end;
    // The bound is counted in elements: for f32, offset 8 and ne0 = 4 end at 2 + 4 = 6, so src
    // needs at least 6. The division is exact because misaligned offsets were refused above.
    if (__builtin_add_overflow(offset / *es, ne0, &end)) return refuse("ggml_view_1d span overflows usize");
    int64_t count = ggml_nelements(src);
    if (count < 0) return refuse("tensor element count exceeds usize boundary");
    if (end > static_cast<uint64_t>(count)) return refuse("ggml_view_1d span exceeds source tensor elements");
    if (auto c = check_caller_dim(ne0); !c) return std::unexpected(c.error());
    return graph_result(graph, ggml_view_1d(graph.context, src, static_cast<int64_t>(ne0), offset), "ggml_view_1d");
}

// nb1 may exceed the packed row, which lets the view pick a column range out of a wider matrix.
// kView2d has no `blocks` text, so the unit is one element and ne0 needs no conversion.
CheckedTensor checked_view_2d(RunnerGraph& graph, ggml_tensor* src, uint64_t ne0, uint64_t ne1, uint64_t nb1,
                              uint64_t offset) {
    auto unit = view_prelude(graph, src, kView2d);
    if (!unit) return std::unexpected(unit.error());
    const uint64_t es = unit->bytes;
    uint64_t row;
    if (__builtin_mul_overflow(ne0, es, &row)) return refuse("ggml_view_2d row stride overflows usize");
    // With ne0 = 4 in f32 a row takes 16 bytes, so nb1 = 12 is refused as soon as there are two
    // rows.
    if (ne1 > 1 && nb1 < row) return refuse("ggml_view_2d row stride overlaps rows");  // one row cannot overlap
    if (offset % es != 0) return refuse(kView2d.align);
    uint64_t ne[] = {ne0, ne1}, strides[] = {es, nb1};
    auto end = view_span(offset, ne, strides, kView2d);
    if (!end) return std::unexpected(end.error());
    // The alignment and overlap tests do not bound the view; this is what keeps its last element
    // inside src.
    if (*end > ggml_nbytes(src)) return refuse(kView2d.exceeds);
    if (auto c = check_caller_dims(ne); !c) return std::unexpected(c.error());
    return graph_result(graph, ggml_view_2d(graph.context, src, int64_t(ne0), int64_t(ne1), nb1, offset), "ggml_view_2d");
}

// Accepts q8_0 as long as rows, strides and offset fall on block borders. Byte arithmetic uses *n0
// in units, while check_caller_dims and ggml_view_3d get ne0 in elements; mixing the two would
// make the computed q8_0 reach 32 times too long in the first axis.
CheckedTensor checked_view_3d(RunnerGraph& graph, ggml_tensor* src, uint64_t ne0, uint64_t ne1, uint64_t ne2,
                              uint64_t nb1, uint64_t nb2, uint64_t offset) {
    auto unit = view_prelude(graph, src, kView3d);
    if (!unit) return std::unexpected(unit.error());
    auto n0 = units_of_row(*unit, ne0, {nb1, nb2, offset}, kView3d);
    if (!n0) return std::unexpected(n0.error());
    const uint64_t es = unit->bytes;
    uint64_t row, plane;
    if (__builtin_mul_overflow(*n0, es, &row)) return refuse("ggml_view_3d nb1 overflows usize");
    if (ne1 > 1 && nb1 < row) return refuse("ggml_view_3d row stride overlaps rows");
    if (__builtin_mul_overflow(ne1, nb1, &plane)) return refuse("ggml_view_3d nb2 overflows usize");
    // Refused only when nb2 is below both a full plane and a single row, because planes may
    // interleave. With 16-byte rows, nb1 = 64 and ne1 = 3, a plane spans 192 bytes, yet nb2 = 16
    // is valid: each plane's rows sit in the gaps between the rows of the one before.
    if (nb2 < plane && nb2 < row) return refuse("ggml_view_3d plane stride overlaps planes");
    if (offset % es != 0) return refuse(kView3d.align);
    // strides[0] must be the unit size, as view_span adds it for the last unit.
    uint64_t ne[] = {*n0, ne1, ne2}, strides[] = {es, nb1, nb2};
    auto end = view_span(offset, ne, strides, kView3d);
    if (!end) return std::unexpected(end.error());
    if (*end > ggml_nbytes(src)) return refuse(kView3d.exceeds);
    const uint64_t dims[] = {ne0, ne1, ne2};
    if (auto c = check_caller_dims(dims); !c) return std::unexpected(c.error());
    return graph_result(graph, ggml_view_3d(graph.context, src, int64_t(ne0), int64_t(ne1), int64_t(ne2), nb1, nb2, offset),
                        "ggml_view_3d");
}

// Same scheme as checked_view_3d with one more axis; the bounds test and the extent check are in
// view_4d_reach.
CheckedTensor checked_view_4d(RunnerGraph& graph, ggml_tensor* src, uint64_t ne0, uint64_t ne1, uint64_t ne2,
                              uint64_t ne3, uint64_t nb1, uint64_t nb2, uint64_t nb3, uint64_t offset) {
    auto unit = view_prelude(graph, src, kView4d);
    if (!unit) return std::unexpected(unit.error());
    auto n0 = units_of_row(*unit, ne0, {nb1, nb2, nb3, offset}, kView4d);
    if (!n0) return std::unexpected(n0.error());
    const uint64_t es = unit->bytes;
    uint64_t row, plane, hyper;
    if (__builtin_mul_overflow(*n0, es, &row)) return refuse("ggml_view_4d nb1 overflows usize");
    if (ne1 > 1 && nb1 < row) return refuse("ggml_view_4d row stride overlaps rows");
    if (__builtin_mul_overflow(ne1, nb1, &plane)) return refuse("ggml_view_4d nb2 overflows usize");
    if (nb2 < plane && nb2 < row) return refuse("ggml_view_4d plane stride overlaps planes");
    if (__builtin_mul_overflow(ne2, nb2, &hyper)) return refuse("ggml_view_4d nb3 overflows usize");
    // The plane rule one axis up: nb3 passes if it reaches either a full hyperplane (ne2 * nb2) or
    // one plane (ne1 * nb1).
    if (nb3 < hyper && nb3 < plane) return refuse("ggml_view_4d hyperplane stride overlaps hyperplanes");
    if (offset % es != 0) return refuse(kView4d.align);
    // `ne` feeds the byte arithmetic in units and `dims` the extent check in elements; they differ
    // only for q8_0.
    uint64_t ne[] = {*n0, ne1, ne2, ne3}, strides[] = {es, nb1, nb2, nb3};
    const uint64_t dims[] = {ne0, ne1, ne2, ne3};
    if (auto c = view_4d_reach(src, ne, strides, offset, dims); !c) return std::unexpected(c.error());
    return graph_result(graph,
                        ggml_view_4d(graph.context, src, int64_t(ne0), int64_t(ne1), int64_t(ne2), int64_t(ne3), nb1, nb2,
                                     nb3, offset),
                        "ggml_view_4d");
}

// A 4-D view whose planes and hyperplanes may overlap, as sliding windows do. In f32, extents {4,
// 1, 5, 1} with nb1 = 16 and nb2 = 8 give five windows of 4 elements, each starting 2 after the
// last; the span ends at 3*4 + 4*8 + 4 = 48 bytes, or 12 elements.
CheckedTensor checked_window_view_4d(RunnerGraph& graph, ggml_tensor* src, uint64_t ne0, uint64_t ne1, uint64_t ne2,
                                     uint64_t ne3, uint64_t nb1, uint64_t nb2, uint64_t nb3, uint64_t offset) {
    auto unit = view_prelude(graph, src, kWindowView4d);
    if (!unit) return std::unexpected(unit.error());
    const uint64_t es = unit->bytes;
    // A stride that is not a multiple of the element size would start a window in the middle of an
    // element.
    if (offset % es != 0 || nb1 % es != 0 || nb2 % es != 0 || nb3 % es != 0) return refuse(kView4d.align);
    uint64_t row;
    if (__builtin_mul_overflow(ne0, es, &row)) return refuse("ggml_view_4d nb1 overflows usize");
    // Only rows are tested for overlap; nb2 and nb3 are left free on purpose of the windows and
    // are limited by the reach test alone.
    if (ne1 > 1 && nb1 < row) return refuse("ggml_view_4d row stride overlaps rows");
    uint64_t ne[] = {ne0, ne1, ne2, ne3}, strides[] = {es, nb1, nb2, nb3};
    // `ne` serves as both units and elements, since kWindowView4d admits only plain types.
    if (auto c = view_4d_reach(src, ne, strides, offset, ne); !c) return std::unexpected(c.error());
    return graph_result(graph,
                        ggml_view_windows_4d(graph.context, src, int64_t(ne0), int64_t(ne1), int64_t(ne2), int64_t(ne3), nb1,
                                             nb2, nb3, offset),
                        "ggml_view_windows_4d");
}

// Arena form of the 2-D view, restricted to packed rows. `name` is used only in the allocation
// error.
ArenaTensor checked_view_2d_elements(StaticTensorArena& arena, ggml_tensor* src, uint64_t ne0, uint64_t ne1,
                                     uint64_t nb1, uint64_t offset, const char* name) {
    if (auto c = arena_entry_check(arena, "ggml_view_2d", {src}); !c) return std::unexpected(c.error());
    // Two bytes for f16, four for f32 and i32. Other types also get 4 here, but the next test
    // refuses them before the width is used.
    uint64_t width = src->type == GGML_TYPE_F16 ? 2 : 4;
    if (!view_type(src->type)) return refuse("tensor type is not supported for ggml_view_2d");
    uint64_t row;
    if (__builtin_mul_overflow(ne0, width, &row)) return refuse("ggml_view_2d row stride overflows usize");
    // With nb1 equal to the row size the view is one unbroken run, so its end can be counted in
    // elements. In f32, ne0 = 8, ne1 = 3, nb1 = 32 and offset 32 give 24 + 8 = 32 elements.
    if (nb1 != row) return refuse("ggml_view_2d requires contiguous row stride");
    if (offset % width != 0) return refuse("ggml_view_2d offset must align to tensor element size");
    uint64_t count, end;
    if (__builtin_mul_overflow(ne0, ne1, &count)) return refuse("ggml_view_2d shape overflows usize");
    if (__builtin_add_overflow(count, offset / width, &end)) return refuse("ggml_view_2d span overflows usize");
    int64_t elements = ggml_nelements(src);
    if (elements < 0) return refuse("tensor element count exceeds usize boundary");
    if (static_cast<uint64_t>(elements) < end) return refuse("ggml_view_2d span exceeds source tensor elements");
    uint64_t ne[] = {ne0, ne1};
    if (auto c = check_caller_dims(ne); !c) return std::unexpected(c.error());
    ggml_tensor* view = ggml_view_2d(arena.context(), src, int64_t(ne0), int64_t(ne1), nb1, offset);
    if (view == nullptr) return std::unexpected(graph_error::tensor_allocation_failed(name));
    return view;
}

namespace {

// Shapes that match and types that convert.
Checked copy_operands(RunnerGraph& graph, ggml_tensor* src, ggml_tensor* dst) {
    if (auto c = entry_checks(graph, "ggml_cpy", {src, dst}); !c) return std::unexpected(c.error());
    auto s = tensor_shape_usize(src);
    if (!s) return std::unexpected(s.error());
    auto d = tensor_shape_usize(dst);
    if (!d) return std::unexpected(d.error());
    // Stricter than ggml_cpy, which asks only for equal element counts: {2, 3} into {3, 2} is
    // refused here.
    if (*s != *d) return refuse("ggml_cpy requires src and dst shape match");
    // f32 into q8_0: a cache quantised as it is written.
    bool convertible = src->type == dst->type || (src->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F16) ||
                       (src->type == GGML_TYPE_F16 && dst->type == GGML_TYPE_F32) ||
                       (src->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_Q8_0);
    // Conversion is one-way for q8_0: f32 may go in, but q8_0 to f32 and f16 to q8_0 are both
    // refused, as is i32 to a float type.
    if (!convertible) return refuse("ggml_cpy supports matching types or f32/f16 conversion");
    return {};
}

}  // namespace

// The returned tensor is a view of dst. Nothing is copied yet: the copy runs when a graph that
// includes this node is computed, so a dropped result means that dst is never written by it.
CheckedTensor checked_cpy(RunnerGraph& graph, ggml_tensor* src, ggml_tensor* dst) {
    if (auto c = copy_operands(graph, src, dst); !c) return std::unexpected(c.error());
    if (auto c = require_contiguous_operand(src, "ggml_cpy src"); !c) return std::unexpected(c.error());
    if (auto c = require_contiguous_operand(dst, "ggml_cpy dst"); !c) return std::unexpected(c.error());
    return graph_result(graph, ggml_cpy(graph.context, src, dst), "ggml_cpy");
}

// Looser than checked_cpy: rows may lie apart, so src or dst can be a 2-D view with a wide row
// stride. A transposed 2 x 3 f32 matrix is still refused, since the neighbours in its rows are 8
// bytes apart and not 4.
CheckedTensor checked_copy_strided(RunnerGraph& graph, ggml_tensor* src, ggml_tensor* dst) {
    if (auto c = copy_operands(graph, src, dst); !c) return std::unexpected(c.error());
    for (const ggml_tensor* t : {src, dst}) {
        if (!ggml_is_contiguous_rows(t)) return refuse("ggml_cpy requires rows whose elements lie packed");
    }
    return graph_result(graph, ggml_cpy(graph.context, src, dst), "ggml_cpy");
}

// The target type is fixed to f16; an input that is f16 already still gets a cast node.
CheckedTensor checked_cast(RunnerGraph& graph, ggml_tensor* x) {
    if (auto c = entry_checks(graph, "ggml_cast", {x}); !c) return std::unexpected(c.error());
    if (x->type != GGML_TYPE_F32 && x->type != GGML_TYPE_F16 && x->type != GGML_TYPE_Q8_0 && x->type != GGML_TYPE_Q4_K) {
        return refuse("ggml_cast input type is unsupported");
    }
    return graph_result(graph, ggml_cast(graph.context, x, GGML_TYPE_F16), "ggml_cast");
}

CheckedTensor checked_concat(RunnerGraph& graph, ggml_tensor* a, ggml_tensor* b, uint32_t axis) {
    if (auto c = entry_checks(graph, "ggml_concat", {a, b}); !c) return std::unexpected(c.error());
    if (a->type != GGML_TYPE_F32 && a->type != GGML_TYPE_I32) return refuse("operation input type is unsupported");
    if (b->type != a->type) return refuse("operation requires a specific tensor element type");
    if (!ggml_is_contiguous(a) || !ggml_is_contiguous(b)) return refuse("operation requires contiguous input tensor");
    // Guards the loop below as well: with an axis above 3 no axis would be exempt from the match.
    if (axis > 3) return refuse("ggml_concat dim out of range");
    auto da = tensor_shape_usize(a);
    if (!da) return std::unexpected(da.error());
    auto db = tensor_shape_usize(b);
    if (!db) return std::unexpected(db.error());
    // The joined axis is the only one that may differ: {4, 3, 1, 1} and {2, 3, 1, 1} on axis 0
    // give {6, 3, 1, 1}.
    for (uint32_t i = 0; i < 4; ++i) {
        if (i != axis && (*da)[i] != (*db)[i]) return refuse("ggml_concat inputs must match in every axis except `dim`");
    }
    return graph_result(graph, ggml_concat(graph.context, a, b, static_cast<int>(axis)), "ggml_concat");
}

// Only the shape of `target` matters to the result; its data is not read. Each target extent must
// be a whole multiple of the input's.
CheckedTensor checked_repeat(RunnerGraph& graph, ggml_tensor* input, ggml_tensor* target) {
    if (auto c = entry_checks(graph, "ggml_repeat", {input, target}); !c) return std::unexpected(c.error());
    if (input->type != GGML_TYPE_F32) return refuse("ggml_repeat input must be f32");
    if (target->type != GGML_TYPE_F32) return refuse("ggml_repeat target must be f32");
    if (!ggml_can_repeat(input, target)) return refuse("ggml_repeat input cannot broadcast to target shape");
    return graph_result(graph, ggml_repeat(graph.context, input, target), "ggml_repeat");
}

// The arguments are the final extents, not repeat counts. An input with ne1 = 3 may grow to ne1 =
// 6, which repeats it twice, while 7 is refused.
CheckedTensor checked_repeat_4d(RunnerGraph& graph, ggml_tensor* input, uint64_t ne0, uint64_t ne1, uint64_t ne2,
                                uint64_t ne3) {
    if (auto c = entry_checks(graph, "ggml_repeat_4d", {input}); !c) return std::unexpected(c.error());
    if (input->type != GGML_TYPE_F32 && input->type != GGML_TYPE_F16) return refuse("operation input type is unsupported");
    auto d = tensor_shape_usize(input);
    if (!d) return std::unexpected(d.error());
    uint64_t target[] = {ne0, ne1, ne2, ne3};
    for (size_t i = 0; i < 4; ++i) {
        if (target[i] % (*d)[i] != 0) return refuse("ggml_repeat_4d target shape must be a multiple of input shape");
    }
    if (auto c = check_caller_dims(target); !c) return std::unexpected(c.error());
    return graph_result(graph, ggml_repeat_4d(graph.context, input, int64_t(ne0), int64_t(ne1), int64_t(ne2), int64_t(ne3)),
                        "ggml_repeat_4d");
}

// Swaps the first two axes by exchanging extents and strides, without moving data. The result is
// in general not contiguous, so the reshapes and views above refuse it until checked_cont or
// checked_contiguous has packed it.
CheckedTensor checked_transpose(RunnerGraph& graph, ggml_tensor* x) {
    if (auto c = entry_checks(graph, "ggml_transpose", {x}); !c) return std::unexpected(c.error());
    if (!view_type(x->type)) return refuse("operation input type is unsupported");
    return graph_result(graph, ggml_transpose(graph.context, x), "ggml_transpose");
}

// Each argument says where that axis of x goes, not where it comes from: {64, 8, 10, 1} with (1,
// 2, 0, 3) becomes {10, 64, 8, 1}. Like a transpose, this only rearranges strides.
CheckedTensor checked_permute(RunnerGraph& graph, ggml_tensor* x, uint32_t ax0, uint32_t ax1, uint32_t ax2,
                              uint32_t ax3) {
    if (auto c = entry_checks(graph, "ggml_permute", {x}); !c) return std::unexpected(c.error());
    if (!view_type(x->type)) return refuse("ggml_permute input type is unsupported");
    uint32_t axes[] = {ax0, ax1, ax2, ax3};
    for (size_t i = 0; i < 4; ++i) {
        // Looks for axes[i] among the entries before it. Four values in 0 to 3 with no repeat form
        // a full permutation, so no further test is needed.
        bool repeated = std::find(axes, axes + i, axes[i]) != axes + i;
        if (axes[i] > 3 || repeated) {
            return std::unexpected(graph_error::invalid_permute_axes(int32_t(ax0), int32_t(ax1), int32_t(ax2), int32_t(ax3)));
        }
    }
    return graph_result(graph, ggml_permute(graph.context, x, int(ax0), int(ax1), int(ax2), int(ax3)), "ggml_permute");
}

// Adds a copy node even when x is contiguous already, so the result has storage of its own;
// checked_contiguous avoids that copy.
CheckedTensor checked_cont(RunnerGraph& graph, ggml_tensor* x) {
    if (auto c = entry_checks(graph, "ggml_cont", {x}); !c) return std::unexpected(c.error());
    return graph_result(graph, ggml_cont(graph.context, x), "ggml_cont");
}

CheckedTensor checked_contiguous(RunnerGraph& graph, ggml_tensor* x) {
    if (auto c = entry_checks(graph, "ggml_cont", {x}); !c) return std::unexpected(c.error());
    // Returns x itself and adds no node, so the caller may be holding the same tensor and not a
    // copy.
    if (ggml_is_contiguous(x)) return TensorHandle{x, graph.context};
    return graph_result(graph, ggml_cont(graph.context, x), "ggml_cont");
}

// Splits an axis, typically into heads, and then reorders the axes. The labels belong to the
// reshape, the permute and the copy in that order; the third is unused when make_contiguous is
// false. Without the copy the result keeps permuted strides.
ggml_tensor* reshape_3d_permute(GraphBuilder& b, ggml_tensor* x, uint64_t d0, uint64_t d1, uint64_t d2,
                                const std::array<uint32_t, 4>& axes, bool make_contiguous,
                                const std::array<const char*, 3>& labels) {
    ggml_tensor* permuted = b.permute(b.reshape_3d(x, d0, d1, d2, labels[0]), axes[0], axes[1], axes[2], axes[3], labels[1]);
    return make_contiguous ? b.cont(permuted, labels[2]) : permuted;
}

// Runs the chain on a builder of its own and takes the outcome through b.result, so callers
// without a GraphBuilder get a single value or error.
Labelled<TensorHandle> reshape_3d_permute(RunnerGraph& graph, ggml_tensor* x, uint64_t d0, uint64_t d1, uint64_t d2,
                                          const std::array<uint32_t, 4>& axes, bool make_contiguous,
                                          const std::array<const char*, 3>& labels) {
    GraphBuilder b(graph);
    return b.result(reshape_3d_permute(b, x, d0, d1, d2, axes, make_contiguous, labels));
}

// Weights the values by the attention probabilities and joins the heads. With head_dim 64, 8 heads
// and 10 tokens, v is {64, 10, 8} and vt {10, 64, 8}; multiplied with probabilities of {10, 10, 8}
// it gives {64, 10, 8}, which is permuted to {64, 8, 10} and reshaped to {512, 10}.
ggml_tensor* merge_attention_values(GraphBuilder& b, ggml_tensor* v, ggml_tensor* probabilities, const HeadShape& shape,
                                    const std::array<const char*, 6>& labels, const ValueMerge& merge) {
    // The multiplication sums over the first axis of both operands, so the token axis of v has to
    // come first. The copy is needed because ggml_mul_mat does not take a transposed first
    // operand.
    ggml_tensor* vt = b.cont(b.permute(v, 1, 0, 2, 3, labels[0]), labels[1]);
    ggml_tensor* context = b.mul_mat(vt, probabilities, labels[2], merge.f32_products);
    ggml_tensor* heads = b.permute(context, 0, 2, 1, 3, labels[3]);
    // The permute leaves the heads' strides out of order, and the reshape needs packed data.
    // copy_only_when_needed skips the copy if the tensor happens to be contiguous.
    heads = merge.copy_only_when_needed ? b.contiguous(heads, labels[4]) : b.cont(heads, labels[4]);
    uint64_t width;
    if (__builtin_mul_overflow(shape.head_dim, shape.heads, &width)) width = 0;  // refused by the reshape
    return b.reshape_2d(heads, width, shape.tokens, labels[5]);
}

// Passes no ValueMerge, so the default of the builder overload applies.
Labelled<TensorHandle> merge_attention_values(RunnerGraph& graph, ggml_tensor* v, ggml_tensor* probabilities,
                                              const HeadShape& shape, const std::array<const char*, 6>& labels) {
    GraphBuilder b(graph);
    return b.result(merge_attention_values(b, v, probabilities, shape, labels));
}

}  // namespace vestral::ggml_runtime
