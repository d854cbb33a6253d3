// Contexts, tensors, views and graphs.
#include "ggml-ext.h"
#include "ggml.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using ggml_test::Context;

// Passing nullptr as the buffer makes ggml allocate an arena of the given size itself. With
// no_alloc true, tensors take only their record from the arena and get no data, so tests can
// budget in multiples of ggml_tensor_overhead().
Context make_context(size_t bytes, bool no_alloc) {
    return Context(ggml_init({bytes, nullptr, no_alloc}));
}

TEST(Context, FullArenaGivesNullAndResetReusesIt) {
    // The arena has room for exactly two records, so the third tensor below must fail by returning
    // null rather than aborting.
    Context ctx = make_context(2 * ggml_tensor_overhead(), true);
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4), nullptr);
    EXPECT_NE(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4), nullptr);
    EXPECT_EQ(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4), nullptr);
    // Reset rewinds the arena without freeing it, so pointers to the earlier tensors must not be
    // used after this point.
    ggml_reset(ctx.get());
    EXPECT_EQ(ggml_used_mem(ctx.get()), 0u);
    EXPECT_NE(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4), nullptr);
}

TEST(Context, AllocatingContextHoldsDataInTheArena) {
    // Sixteen F32 values take 16 * 4 = 64 bytes, so one record plus its data fills the arena and
    // the second tensor at the end has no room.
    Context ctx = make_context(ggml_tensor_overhead() + 64, false);
    ggml_tensor * t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 16);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->data, nullptr);
    EXPECT_GE((char *)t->data, (char *)ggml_get_mem_buffer(ctx.get()));
    // The data may end exactly at the end of the arena, hence less-or-equal.
    EXPECT_LE((char *)t->data + 64, (char *)ggml_get_mem_buffer(ctx.get()) + ggml_get_mem_size(ctx.get()));
    EXPECT_EQ(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 16), nullptr);
}

TEST(Context, OverheadsMatchTheRecordSizes) {
    // This pins the arena cost of one tensor with 64-bit pointers; a field that enlarges the
    // tensor record will trip it.
    EXPECT_EQ(ggml_tensor_overhead(), 368u);
    // Nodes and leaves (2 pointers per slot), a hash table of about twice the slots, its bitset.
    const size_t n = 4096;
    const size_t overhead = ggml_graph_overhead_custom(n, false);
    // With 8-byte pointers the lower bound is 65536 + 65536 = 131072 bytes. It leaves out the
    // graph header and bitset, so the real figure must be strictly larger.
    EXPECT_GT(overhead, n * 2 * sizeof(void *) + 2 * n * sizeof(void *));
    EXPECT_LT(overhead, 524288u);
    // Asking for gradients adds per-slot storage to the same graph.
    EXPECT_GT(ggml_graph_overhead_custom(n, true), overhead);
}

TEST(Tensor, ShapesStridesAndSizes) {
    Context ctx = make_context(16 * ggml_tensor_overhead(), true);
    // F16 takes 2 bytes, so the strides grow as 2, 2 * 6 = 12, 12 * 4 = 48 and 48 * 3 = 144, the
    // last being the total size as well.
    ggml_tensor * t = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, 6, 4, 3);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->nb[0], 2u);
    EXPECT_EQ(t->nb[1], 12u);
    EXPECT_EQ(t->nb[2], 48u);
    EXPECT_EQ(t->nb[3], 144u);
    EXPECT_EQ(ggml_nbytes(t), 144u);
    EXPECT_EQ(ggml_nelements(t), 72);
    EXPECT_EQ(ggml_n_dims(t), 3);
    // Q8_0 packs 32 values into 34 bytes, so a row of 64 is two blocks, or 68 bytes, and strides
    // count whole blocks rather than single values.
    ggml_tensor * q = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, 64, 2);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->nb[1], 68u);
    EXPECT_EQ(ggml_nbytes(q), 136u);
}

TEST(Tensor, InvalidShapesAreRefused) {
    Context ctx = make_context(16 * ggml_tensor_overhead(), true);
    const int64_t negative[2] = {4, -1};
    EXPECT_EQ(ggml_new_tensor(ctx.get(), GGML_TYPE_F32, 2, negative), nullptr);
    EXPECT_EQ(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_Q4_0, 31), nullptr); // not a whole block
    EXPECT_EQ(ggml_new_tensor_1d(ctx.get(), (ggml_type)4, 8), nullptr);    // retired slot
    EXPECT_EQ(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_COUNT, 8), nullptr);
    // Each extent is valid alone, but the product with 4 exceeds int64_t, so the size computation
    // has to detect overflow instead of wrapping to a small number.
    const int64_t huge[4] = {INT64_MAX / 2, 4, 1, 1};
    EXPECT_EQ(ggml_new_tensor(ctx.get(), GGML_TYPE_F32, 4, huge), nullptr);
    // The array holds only four extents, so the dimension count must be rejected before a fifth is
    // read.
    EXPECT_EQ(ggml_new_tensor(ctx.get(), GGML_TYPE_F32, 5, huge), nullptr);
}

TEST(Tensor, NamesFlagsAndLookup) {
    Context ctx = make_context(8 * ggml_tensor_overhead(), true);
    ggml_tensor * t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    const std::string long_name(100, 'x');
    ggml_set_name(t, long_name.c_str());
    // A long name is cut, not refused, and the last byte of the name buffer is kept for the
    // terminator.
    EXPECT_EQ(std::string(ggml_get_name(t)), long_name.substr(0, GGML_MAX_NAME - 1));
    ggml_set_name(t, "weights");
    EXPECT_EQ(ggml_get_tensor(ctx.get(), "weights"), t);
    EXPECT_EQ(ggml_get_tensor(ctx.get(), "missing"), nullptr);
    ggml_set_input(t);
    ggml_set_output(t);
    // The setters combine bits: the second must not clear the first, and equality also shows that
    // no other flag is set.
    EXPECT_EQ(t->flags, GGML_TENSOR_FLAG_INPUT | GGML_TENSOR_FLAG_OUTPUT);
}

TEST(Views, LayoutOpsKeepTheSourceMemory) {
    Context ctx = make_context(32 * ggml_tensor_overhead(), true);
    ggml_tensor * a = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 4, 3, 2);
    ggml_tensor * r = ggml_reshape_2d(ctx.get(), a, 12, 2);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->view_src, a);
    EXPECT_EQ(r->nb[1], 48u);
    // Each argument gives the new position of a source axis: axis 0 (4) goes to 2, axis 1 (3) to 0
    // and axis 2 (2) to 1, giving 3, 2, 4. Strides move along with their axes, so nb[2] is the
    // 4-byte element stride.
    ggml_tensor * p = ggml_permute(ctx.get(), a, 2, 0, 1, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ne[0], 3);
    EXPECT_EQ(p->ne[1], 2);
    EXPECT_EQ(p->ne[2], 4);
    EXPECT_EQ(p->nb[2], 4u);
    EXPECT_TRUE(ggml_is_permuted(p));
    EXPECT_FALSE(ggml_is_contiguous(p));
    // The input is itself a view of a, which lets the check below tell the root from the immediate
    // parent.
    ggml_tensor * tr = ggml_transpose(ctx.get(), r);
    ASSERT_NE(tr, nullptr);
    EXPECT_TRUE(ggml_is_transposed(tr));
    EXPECT_EQ(tr->view_src, a) << "views of views point at the root";
    EXPECT_STREQ(ggml_op_desc(tr), "TRANSPOSE");
    // Offset 8 skips two floats, so the view covers the last two columns of three 16-byte rows.
    // Its byte size spans the gaps: two full strides plus one short row, 2 * 16 + 2 * 4 = 40.
    ggml_tensor * v = ggml_view_2d(ctx.get(), a, 2, 3, a->nb[1], 8);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->view_offs, 8u);
    EXPECT_EQ(ggml_nbytes(v), 2 * 4 + 2 * 16u);
}

struct InvalidView {
    // Serves as both the failure message and, through test_name, the test's name, so entries need
    // distinct texts.
    const char * what;
    ggml_tensor * (*make)(ggml_context *, ggml_tensor *);
};

class InvalidViews : public ::testing::TestWithParam<InvalidView> {};

TEST_P(InvalidViews, GiveNull) {
    // The arena has ample room for helper tensors, so a null result means the operation was
    // refused, not that memory ran out.
    Context ctx = make_context(32 * ggml_tensor_overhead(), true);
    ggml_tensor * a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 3);
    EXPECT_EQ(GetParam().make(ctx.get(), a), nullptr) << GetParam().what;
}

// Each case works on a 4 x 3 F32 tensor of 12 elements and 48 bytes. The plain view ends at 4 + 12
// * 4 = 52, and the strided one at 2 * 20 + 16 = 56, both past the end.
INSTANTIATE_TEST_SUITE_P(
    Table, InvalidViews,
    ::testing::Values(
        InvalidView{"reshape to another element count",
                    [](ggml_context * c, ggml_tensor * a) { return ggml_reshape_2d(c, a, 5, 3); }},
        InvalidView{"reshape of a non-contiguous tensor",
                    [](ggml_context * c, ggml_tensor * a) { return ggml_reshape_1d(c, ggml_transpose(c, a), 12); }},
        InvalidView{"permute with a repeated axis",
                    [](ggml_context * c, ggml_tensor * a) { return ggml_permute(c, a, 0, 0, 2, 3); }},
        InvalidView{"permute with an axis out of range",
                    [](ggml_context * c, ggml_tensor * a) { return ggml_permute(c, a, 0, 1, 2, 4); }},
        InvalidView{"view past the end",
                    [](ggml_context * c, ggml_tensor * a) { return ggml_view_1d(c, a, 12, 4); }},
        InvalidView{"strided view past the end",
                    [](ggml_context * c, ggml_tensor * a) { return ggml_view_2d(c, a, 4, 3, 20, 0); }},
        InvalidView{"add without broadcast",
                    [](ggml_context * c, ggml_tensor * a) {
                        // A length of 3 cannot be repeated to fill rows of 4.
                        return ggml_add(c, a, ggml_new_tensor_1d(c, GGML_TYPE_F32, 3));
                    }},
        InvalidView{"mul_mat with different inner sizes",
                    [](ggml_context * c, ggml_tensor * a) {
                        // ggml_mul_mat needs equal ne[0] on both operands; here they are 4 and 5.
                        return ggml_mul_mat(c, a, ggml_new_tensor_2d(c, GGML_TYPE_F32, 5, 2));
                    }},
        InvalidView{"cpy between element counts",
                    [](ggml_context * c, ggml_tensor * a) {
                        return ggml_cpy(c, a, ggml_new_tensor_1d(c, GGML_TYPE_F32, 11));
                    }},
        InvalidView{"NULL operand", [](ggml_context * c, ggml_tensor *) { return ggml_cont(c, nullptr); }}),
    [](const ::testing::TestParamInfo<InvalidView> & info) { return ggml_test::test_name(info.param.what); });

TEST(Graph, NodesInDependencyOrderWithLeavesApart) {
    Context ctx = make_context(64 * ggml_tensor_overhead() + ggml_graph_overhead(), true);
    ggml_tensor * x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    ggml_tensor * w = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    ggml_tensor * m = ggml_mul(ctx.get(), x, w);
    ggml_tensor * s = ggml_add(ctx.get(), m, x);
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, s);
    ggml_build_forward_expand(g, s); // expanding again adds nothing
    ASSERT_EQ(ggml_graph_n_nodes(g), 2);
    EXPECT_EQ(ggml_graph_n_leafs(g), 2);
    // The product is an operand of the sum, so it must come first. x feeds both operations yet
    // counts as one leaf.
    EXPECT_EQ(ggml_graph_node(g, 0), m);
    EXPECT_EQ(ggml_graph_node(g, -1), s);
    EXPECT_EQ(ggml_graph_node(g, 2), nullptr);
    // Negative indices count from the end, so with two nodes -1 is the last, -2 the first and -3
    // out of range.
    EXPECT_EQ(ggml_graph_node(g, -3), nullptr);
    ggml_set_name(s, "sum");
    EXPECT_EQ(ggml_graph_get_tensor(g, "sum"), s);
}

TEST(Graph, RunningOutOfSlotsMarksTheGraphOverflowed) {
    Context ctx = make_context(64 * ggml_tensor_overhead() + ggml_graph_overhead_custom(2, false), true);
    ggml_tensor * t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    // Three chained additions need three node slots, one more than the graph below offers.
    for (int i = 0; i < 3; ++i) {
        t = ggml_add(ctx.get(), t, t);
    }
    ggml_cgraph * g = ggml_new_graph_custom(ctx.get(), 2, false);
    ggml_build_forward_expand(g, t);
    EXPECT_TRUE(ggml_graph_overflowed(g));
    // Only the upper bound is checked, leaving open how many nodes are stored before the overflow.
    EXPECT_LE(ggml_graph_n_nodes(g), 2);
}

TEST(Graph, CaptureFlagIsKeptPerGraph) {
    // The arena holds just the graph, since the flag can be read and set without any tensors.
    Context ctx = make_context(ggml_graph_overhead(), true);
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    EXPECT_FALSE(ggml_graph_get_capture_allowed(g));
    ggml_graph_set_capture_allowed(g, true);
    EXPECT_TRUE(ggml_graph_get_capture_allowed(g));
}

} // namespace
