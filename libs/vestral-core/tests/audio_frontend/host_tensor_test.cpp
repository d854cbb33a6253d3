/*
 * Checks the shape and stride rules for host tensors and the linear product computed on them.
 * Shapes and strides are validated first, tensors are then built either from their own values or
 * over borrowed storage, and host_linear multiplies an input by a weight matrix with an optional
 * bias. Contiguous and strided layouts of the same numbers are compared with separate references
 * because their sums are formed in different orders. Refusals are checked by exact text, and
 * several cases break two rules at once to fix which one is reported.
 */
#include "tensor/host_tensor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "golden.h"
#include "tensor/host_linear.h"

namespace vestral::tensor {
namespace {

using testing::golden_f32;
using Dims = std::vector<std::uint64_t>;

// Strides count elements, last dimension fastest: for {2, 3, 4} they are 3·4 = 12, then 4, then 1.
// A rank-0 shape gives no strides. The limit itself is allowed, since 8192·8192 = 67108864 passes,
// and 2^40·2^40 = 2^80 does not fit in 64 bits, so it is reported as overflow and not as a count
// above the limit.
TEST(HostTensorChecks, ContiguousStridesAndLimit) {
    EXPECT_EQ(*new_contiguous_host_tensor(Dims{2, 3, 4}), (Dims{12, 4, 1}));
    EXPECT_EQ(*new_contiguous_host_tensor(Dims{}), Dims{});
    EXPECT_TRUE(new_contiguous_host_tensor(Dims{8192, 8192}));
    auto above = new_contiguous_host_tensor(Dims{8192, 8193});
    ASSERT_FALSE(above);
    EXPECT_EQ(above.error().to_string(), "tensor element count 67117056 exceeds safety limit 67108864");
    EXPECT_EQ(new_contiguous_host_tensor(Dims{1ull << 40, 1ull << 40}).error().to_string(), "tensor element count overflow");
}

// The cases with two faults fix the order: a zero dimension is reported before a wrong stride
// rank, and so is a shape above the element limit, even though its stride list {0} is both too
// short and zero. In the last case the shape is small, but (2 - 1)·(2^64 - 1) + (2 - 1)·2
// overflows while the reach of the strides is summed.
TEST(HostTensorChecks, ViewRefusalsInOrder) {
    struct Case {
        Dims shape, strides;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{
             {{3, 0, 2}, {1}, "invalid tensor shape: shape dimension at index 1 must be greater than zero"},
             {{3, 0, 2}, {2, 2, 1}, "invalid tensor shape: shape dimension at index 1 must be greater than zero"},
             {{2, 3}, {3}, "invalid tensor strides: stride rank 1 must match shape rank 2"},
             {{2, 3}, {3, 0}, "invalid tensor strides: stride at index 1 must be greater than zero"},
             {{8192, 8193}, {0}, "tensor element count 67117056 exceeds safety limit 67108864"},
             {{2, 2}, {~0ull, 2}, "tensor element count overflow"},
         }) {
        auto view = new_host_tensor_view(c.shape, c.strides);
        ASSERT_FALSE(view) << c.text;
        EXPECT_EQ(view.error().to_string(), c.text);
    }
}

TEST(HostTensorChecks, ViewsNeedNotBeContiguous) {
    auto view = new_host_tensor_view(Dims{2, 3}, Dims{1, 1});
    ASSERT_TRUE(view);
    // The count comes from the shape, 2·3 = 6, although strides (1, 1) make some elements share an
    // offset. A rank-0 view has one element, the empty product.
    EXPECT_EQ(view->element_count, 6u);
    auto scalar = new_host_tensor_view(Dims{}, Dims{});
    ASSERT_TRUE(scalar);
    EXPECT_EQ(scalar->element_count, 1u);
}

// The result is the largest offset, the sum of (dimension - 1)·stride: 1·3 + 2·1 = 5 and 1·1 + 2·1
// = 3. Storage must hold one element more than that. The zero checks here word their errors
// without the index that new_host_tensor_view gives.
TEST(HostTensorChecks, StrideSpans) {
    EXPECT_EQ(*check_host_tensor_strides(Dims{2, 3}, Dims{3, 1}), 5u);
    EXPECT_EQ(*check_host_tensor_strides(Dims{2, 3}, Dims{1, 1}), 3u);
    EXPECT_EQ(*check_host_tensor_strides(Dims{}, Dims{}), 0u);
    EXPECT_EQ(check_host_tensor_strides(Dims{2, 3}, Dims{3}).error().to_string(),
              "invalid tensor strides: stride rank 1 must match shape rank 2");
    EXPECT_EQ(check_host_tensor_strides(Dims{2, 0}, Dims{3, 1}).error().to_string(), "invalid tensor shape: tensor dimensions must be > 0");
    EXPECT_EQ(check_host_tensor_strides(Dims{2, 3}, Dims{0, 1}).error().to_string(), "invalid tensor strides: tensor strides must be > 0");
}

TEST(HostTensor, ValuesMustCoverTheShape) {
    EXPECT_EQ(host_tensor_from_values({2, 3}, std::vector<float>(5)).error().to_string(),
              "tensor data length mismatch: expected 6, got 5");
    std::vector<float> data(5);
    EXPECT_EQ(borrow_host_tensor({2, 3}, {3, 1}, data).error().to_string(), "tensor data length mismatch: expected 6, got 5");
    // Overlapping strides need less storage than the shape suggests: the last offset is 1·1 + 2·1
    // = 3, so four elements would do and five are enough.
    EXPECT_TRUE(borrow_host_tensor({2, 3}, {1, 1}, data));
    // Strides (4, 1) reach offset 1·4 + 2·1: a span of 7 elements.
    std::vector<float> seven(7);
    EXPECT_TRUE(borrow_host_tensor({2, 3}, {4, 1}, seven));
    // One element short of the span is refused. The limit applies to the span too: in the check
    // that follows, a row stride of 67108864 gives 67108864 + 2 + 1 = 67108867, and that is
    // reported before the short data.
    EXPECT_EQ(borrow_host_tensor({2, 3}, {4, 1}, std::span(seven).first(6)).error().to_string(),
              "tensor data length mismatch: expected 7, got 6");
    // Six addressed elements spread over more than the limit.
    EXPECT_EQ(borrow_host_tensor({2, 3}, {HOST_TENSOR_ELEMENT_LIMIT, 1}, seven).error().to_string(),
              "tensor element count 67108867 exceeds safety limit 67108864");
}

HostTensor contiguous(std::uint64_t rows, std::uint64_t cols, std::vector<float> values) {
    auto t = host_tensor_from_values({rows, cols}, std::move(values));
    EXPECT_TRUE(t);
    return std::move(*t);
}

// The same values laid out with inner stride 2.
HostTensor strided(std::uint64_t rows, std::uint64_t cols, const std::vector<float>& values, std::vector<float>& storage) {
    // The gaps hold -99 so that code which ignores the stride gives visibly wrong sums. The buffer
    // belongs to the caller because the returned tensor borrows it, so it must outlive that tensor
    // and must not be resized meanwhile.
    storage.assign(values.size() * 2, -99.0f);
    for (std::size_t i = 0; i < values.size(); ++i) storage[2 * i] = values[i];
    auto t = borrow_host_tensor({rows, cols}, {2 * cols, 2}, storage);
    EXPECT_TRUE(t);
    return std::move(*t);
}

TEST(HostLinear, BlockOrderAndRunningSumAreBitExact) {
    // Widths 8, 9 and 16 cover one whole block of inputs, a block with a tail of one, and two
    // blocks.
    for (std::uint64_t width : {8, 9, 16}) {
        auto name = "linear_" + std::to_string(width);
        auto xv = golden_f32(name + ".x.f32"), wv = golden_f32(name + ".w.f32");
        auto blocked = host_linear(contiguous(3, width, xv), contiguous(5, width, wv), std::nullopt);
        ASSERT_TRUE(blocked);
        EXPECT_EQ(*blocked, golden_f32(name + ".blocked.f32")) << name;
        std::vector<float> xs, ws;
        // The strided layout takes the plain running sum. Rounding depends on the order of
        // additions, so it has its own reference and neither comparison allows a tolerance.
        auto running = host_linear(strided(3, width, xv, xs), strided(5, width, wv, ws), std::nullopt);
        ASSERT_TRUE(running);
        EXPECT_EQ(*running, golden_f32(name + ".running.f32")) << name;
    }
}

// Blocks of zero weights are left out only where that changes no bit: a single non-zero weight
// counts wherever it lies (two lane groups, two whole blocks of inputs and a tail), and an input
// that is no number still makes every zero weight's product NaN.
TEST(HostLinear, ZeroWeightBlocksChangeNoBit) {
    constexpr std::uint64_t kRows = 4, kOuts = 10, kIn = 20;
    std::vector<float> xv(kRows * kIn);
    for (std::size_t i = 0; i < xv.size(); ++i) xv[i] = 0.25f * static_cast<float>(i % 7) - 0.5f;  // zeros and both signs
    const auto x = contiguous(kRows, kIn, xv);
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    for (std::uint64_t k = 0; k < kOuts; ++k) {
        for (std::uint64_t l = 0; l < kIn; ++l) {
            std::vector<float> wv(kOuts * kIn, 0.0f);
            // Exactly one weight is non-zero, and the loops move it through all 10·20 = 200
            // positions, so a block skipped by mistake loses the only product there is.
            wv[k * kIn + l] = 3.0f;
            auto y = host_linear(x, contiguous(kOuts, kIn, wv), std::nullopt);
            ASSERT_TRUE(y);
            for (std::uint64_t r = 0; r < kRows; ++r) {
                for (std::uint64_t o = 0; o < kOuts; ++o) {
                    // The one product, else +0: a sum starts at +0 and adding zeros keeps it there.
                    const float expected = o == k ? 3.0f * xv[r * kIn + l] + 0.0f : 0.0f;
                    // Comparing bit patterns tells -0 from +0, which == would not. Negative inputs
                    // times a zero weight give -0, and a sum that began with such a product
                    // instead of +0 would fail here.
                    EXPECT_EQ(bits((*y)[r * kOuts + o]), bits(expected)) << "weight at output " << k << ", input " << l
                                                                         << "; row " << r << ", output " << o;
                }
            }
        }
    }
    std::vector<float> wv(kOuts * kIn, 0.0f);
    wv[12] = 1.0f;  // output 0, the second block: the first block of every output is all zero
    std::vector<float> infinite = xv;
    infinite[kIn + 3] = std::numeric_limits<float>::infinity();  // row 1, the first block
    auto y = host_linear(contiguous(kRows, kIn, infinite), contiguous(kOuts, kIn, wv), std::nullopt);
    // Infinity times a zero weight is NaN, so row 1 must be NaN in every output even though the
    // block holding the infinity has only zero weights. Row 0 is finite and still gives xv[12] =
    // 0.25·5 - 0.5 = 0.75 at output 0, and 0 elsewhere.
    ASSERT_TRUE(y);
    for (std::uint64_t o = 0; o < kOuts; ++o) {
        EXPECT_TRUE(std::isnan((*y)[kOuts + o])) << "output " << o;
        EXPECT_EQ((*y)[o], o == 0 ? xv[12] : 0.0f) << "output " << o;
    }
}

TEST(HostLinear, BiasIsAddedAfterTheProducts) {
    auto x = contiguous(2, 2, {1, 2, 3, 4});
    auto w = contiguous(3, 2, {1, 0, 0, 1, 1, 1});
    std::vector<float> bias{10, 20, 30};
    // The first row (1, 2) gives products 1, 2 and 1 + 2 = 3, then the bias makes them 11, 22, 33.
    // The bias is added once per output in each row.
    EXPECT_EQ(*host_linear(x, w, bias), (std::vector<float>{11, 22, 33, 13, 24, 37}));
    EXPECT_EQ(*host_linear(x, w, std::nullopt), (std::vector<float>{1, 2, 3, 3, 4, 7}));
}

TEST(HostLinear, EmptyRowsAndEmptyInputWidth) {
    // These tensors are filled in field by field with no data behind them, since
    // new_host_tensor_view refuses a zero dimension. host_linear must therefore not read through
    // the null pointer.
    HostTensor no_rows{{0, 4}, {4, 1}, {}, nullptr};
    auto w = contiguous(2, 4, std::vector<float>(8, 1.0f));
    EXPECT_TRUE(host_linear(no_rows, w, std::nullopt)->empty());
    HostTensor x_empty{{2, 0}, {1, 1}, {}, nullptr};
    HostTensor w_empty{{3, 0}, {1, 1}, {}, nullptr};
    std::vector<float> bias{1, 2, 3};
    // With no inputs each sum is empty and stays 0, so each of the two rows is just the bias, or
    // zeros without one.
    EXPECT_EQ(*host_linear(x_empty, w_empty, bias), (std::vector<float>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(*host_linear(x_empty, w_empty, std::nullopt), std::vector<float>(6, 0.0f));
}

TEST(HostLinear, RefusalsInOrder) {
    auto x3 = contiguous(2, 3, std::vector<float>(6));
    auto w4 = contiguous(80, 4, std::vector<float>(320));
    auto w3 = contiguous(80, 3, std::vector<float>(240));
    auto rank3 = host_tensor_from_values({1, 2, 3}, std::vector<float>(6));
    std::vector<float> bias79(79);
    EXPECT_EQ(host_linear(*rank3, w3, std::nullopt).error().to_string(), "shape mismatch: linear expects rank-2 input and weight");
    // Both the input width and the bias length are wrong here, and the width is reported. The bias
    // is reported once the widths agree.
    EXPECT_EQ(host_linear(x3, w4, bias79).error().to_string(),
              "shape mismatch: linear input dimension 3 does not match weight input dimension 4");
    EXPECT_EQ(host_linear(x3, w3, bias79).error().to_string(),
              "shape mismatch: linear bias length 79 does not match output dimension 80");
}

}  // namespace
}  // namespace vestral::tensor
