// add, sub, mul, div of f32 with the right operand repeated by modulo, over packed and strided operands.
#include "op_harness.h"

using namespace ops_test;

namespace {

// Dim 1 broadcasting and stride handling are separate concerns, so each layout other than Packed
// is paired below with a right operand that repeats along at least one dim.
enum class Layout { Packed, PaddedRows, Transposed };

struct BinaryCase {
    const char * what;
    // Extents run from dim 0, the fastest varying, to dim 3. Every extent of b has to divide the
    // matching one of a, as 3 divides 12.
    Dims a, b;
    Layout a_layout;
};

const BinaryCase BINARY_CASES[] = {
    {"same shape", {7, 5, 3, 2}, {7, 5, 3, 2}, Layout::Packed},
    {"bias row", {7, 5, 3, 2}, {7, 1, 1, 1}, Layout::Packed},
    {"broadcast over dims 1 and 3", {7, 5, 3, 2}, {7, 1, 3, 1}, Layout::Packed},
    {"scalar", {9, 4, 1, 1}, {1, 1, 1, 1}, Layout::Packed},
    {"row repeated along dim 0", {12, 4, 1, 1}, {3, 4, 1, 1}, Layout::Packed},
    {"padded rows", {7, 5, 3, 1}, {7, 5, 1, 1}, Layout::PaddedRows},
    {"transposed view", {6, 5, 2, 1}, {6, 1, 2, 1}, Layout::Transposed},
    {"transposed view, row repeated along dim 0", {6, 5, 2, 1}, {3, 5, 1, 1}, Layout::Transposed},
};

using Builder = ggml_tensor * (*)(ggml_context *, ggml_tensor *, ggml_tensor *);

struct BinaryOp {
    const char * name;
    Builder build;
    // The reference works in double on the stored f32 operands, so the comparison tolerates the
    // rounding of the f32 result.
    double (*apply)(double, double);
};

const BinaryOp BINARY_OPS[] = {
    {"add", ggml_add, [](double x, double y) { return x + y; }},
    {"sub", ggml_sub, [](double x, double y) { return x - y; }},
    {"mul", ggml_mul, [](double x, double y) { return x * y; }},
    {"div", ggml_div, [](double x, double y) { return x / y; }},
};

TEST(BinaryOps, MatchTheReferenceWithBroadcastAndViews) {
    for (const BinaryOp & op : BINARY_OPS) {
        for (const BinaryCase & c : BINARY_CASES) {
            SCOPED_TRACE(std::string(op.name) + ": " + c.what);
            OpGraph g;
            ggml_tensor * a = c.a_layout == Layout::Packed       ? g.random(GGML_TYPE_F32, c.a)
                              : c.a_layout == Layout::PaddedRows ? g.padded_rows(GGML_TYPE_F32, c.a, 3)
                                                                 : g.transposed(GGML_TYPE_F32, c.a);
            ggml_tensor * b = g.random(GGML_TYPE_F32, c.b);
            // The shift writes through b->data as one flat f32 run, and must come before compute.
            // The reference reads b afterwards, so both sides see the shifted values.
            for (int64_t i = 0; i < ggml_nelements(b); ++i) {
                ((float *)b->data)[i] += 2.0f; // keeps divisors away from zero
            }
            ggml_tensor * out = op.build(g.ctx(), a, b);
            // A failed ASSERT ends the whole test, so the remaining cases and ops do not run.
            ASSERT_TRUE(g.compute(out));
            ASSERT_TRUE(same_dims(out, c.a));
            expect_matches(
                out,
                [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    // Modulo folds an output index back into b: with 12 columns over 3, column 7
                    // reads b's column 1, and an extent of 1 always gives index 0.
                    return op.apply(at(a, i0, i1, i2, i3),
                                    at(b, i0 % c.b[0], i1 % c.b[1], i2 % c.b[2], i3 % c.b[3]));
                },
                1e-6, 1e-6);
        }
    }
}

// 7 is no multiple of 3, while the other dims match, so only dim 0 can cause the refusal. It shows
// as a null tensor when the op is built, before any compute.
TEST(BinaryOps, RefuseOperandsThatDoNotRepeat) {
    OpGraph g;
    ggml_tensor * a = g.random(GGML_TYPE_F32, {7, 5, 1, 1});
    ggml_tensor * b = g.random(GGML_TYPE_F32, {3, 5, 1, 1});
    EXPECT_EQ(ggml_sub(g.ctx(), a, b), nullptr);
    EXPECT_EQ(ggml_div(g.ctx(), a, b), nullptr);
}

} // namespace
