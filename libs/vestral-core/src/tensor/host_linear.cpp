#include "tensor/host_linear.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/checked_math.h"

namespace vestral::tensor {

namespace {

constexpr std::size_t BLOCK = 8;  // products summed on their own before joining the running sum
constexpr std::size_t LANES = 8;  // outputs computed side by side, each in its own lane

HostTensorError mismatch(std::string text) { return {HostTensorError::Kind::ShapeMismatch, std::move(text)}; }

// Row starts (index * outer stride) for every index, overflow-checked once.
std::optional<std::vector<std::size_t>> row_offsets(std::uint64_t count, std::uint64_t stride) {
    std::vector<std::size_t> out(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        auto offset = checked_mul(i, stride);
        if (!offset) return std::nullopt;
        out[i] = *offset;
    }
    return out;
}

// Contiguous rows. The weights of LANES outputs are interleaved per input position so that every
// lane runs one output's own block order, and ROWS input rows go side by side so that enough
// independent sums are in flight; neither changes any output's rounding.
using Lanes = float __attribute__((vector_size(LANES * sizeof(float))));

// `zero`, where not null: the group's whole blocks whose weights are all zero. With finite inputs
// such a block sums to a zero, and adding a zero changes no sum, which starts at +0 and so is never
// -0: the block is skipped (a mel filterbank is mostly such blocks).
template <std::size_t ROWS>
void linear_blocked_tile(const float* const* xr, const float* wg, const std::uint8_t* zero, std::size_t in, float (&out)[ROWS][LANES]) {
    std::size_t whole = in / BLOCK * BLOCK;
    Lanes acc[ROWS] = {};
    // Filled through a reference: a vector wider than the baseline registers is never returned by value.
    auto load = [wg](Lanes& v, std::size_t l) { std::memcpy(&v, wg + l * LANES, sizeof v); };
    for (std::size_t l0 = 0; l0 < whole; l0 += BLOCK) {
        if (zero != nullptr && zero[l0 / BLOCK]) continue;
        Lanes block[ROWS];
        Lanes w0;
        load(w0, l0);
        for (std::size_t r = 0; r < ROWS; ++r) block[r] = xr[r][l0] * w0;
        for (std::size_t l = l0 + 1; l < l0 + BLOCK; ++l) {
            Lanes wl;
            load(wl, l);
            for (std::size_t r = 0; r < ROWS; ++r) block[r] += xr[r][l] * wl;
        }
        for (std::size_t r = 0; r < ROWS; ++r) acc[r] += block[r];
    }
    for (std::size_t l = whole; l < in; ++l) {
        Lanes wl;
        load(wl, l);
        for (std::size_t r = 0; r < ROWS; ++r) acc[r] += xr[r][l] * wl;
    }
    std::memcpy(out, acc, sizeof acc);
}

bool all_finite(const HostTensor& x, std::span<const std::size_t> x_rows, std::size_t in) {
    for (std::size_t row : x_rows) {
        const float* r = x.data.data() + row;
        if (!std::all_of(r, r + in, [](float v) { return std::isfinite(v); })) return false;
    }
    return true;
}

// Per group, per whole block of inputs: 1 where all the block's packed weights are zero.
std::vector<std::uint8_t> zero_blocks(const std::vector<float>& packed, std::size_t groups, std::size_t in) {
    const std::size_t blocks = in / BLOCK;
    std::vector<std::uint8_t> out(groups * blocks);
    for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t b = 0; b < blocks; ++b) {
            const float* p = packed.data() + (g * in + b * BLOCK) * LANES;
            out[g * blocks + b] = std::all_of(p, p + BLOCK * LANES, [](float v) { return v == 0.0f; });
        }
    }
    return out;
}

void linear_blocked(const HostTensor& x, const HostTensor& w, std::span<const std::size_t> x_rows,
                    std::span<const std::size_t> w_rows, std::size_t in, std::vector<float>& y) {
    constexpr std::size_t ROWS = 3;
    std::size_t rows = x_rows.size(), outs = w_rows.size();
    std::size_t groups = (outs + LANES - 1) / LANES;
    std::vector<float> packed(groups * in * LANES, 0.0f);
    for (std::size_t k = 0; k < outs; ++k) {
        float* dst = packed.data() + (k / LANES) * in * LANES + k % LANES;
        const float* src = w.data.data() + w_rows[k];
        for (std::size_t l = 0; l < in; ++l) dst[l * LANES] = src[l];
    }
    // An input that is no number makes a zero weight's product NaN: then every block takes part.
    const std::size_t blocks = in / BLOCK;
    std::vector<std::uint8_t> zero = zero_blocks(packed, groups, in);
    if (std::ranges::find(zero, 1) == zero.end() || !all_finite(x, x_rows, in)) zero.clear();
    auto zero_of = [&](std::size_t g) { return zero.empty() ? nullptr : zero.data() + g * blocks; };
    auto store = [&](std::size_t row, std::size_t g, const float* lanes) {
        std::size_t base = g * LANES, count = std::min(LANES, outs - base);
        std::copy_n(lanes, count, y.data() + row * outs + base);
    };
    std::size_t i = 0;
    for (; i + ROWS <= rows; i += ROWS) {
        const float* xr[ROWS];
        for (std::size_t r = 0; r < ROWS; ++r) xr[r] = x.data.data() + x_rows[i + r];
        for (std::size_t g = 0; g < groups; ++g) {
            float out[ROWS][LANES];
            linear_blocked_tile<ROWS>(xr, packed.data() + g * in * LANES, zero_of(g), in, out);
            for (std::size_t r = 0; r < ROWS; ++r) store(i + r, g, out[r]);
        }
    }
    for (; i < rows; ++i) {
        const float* xr[1] = {x.data.data() + x_rows[i]};
        for (std::size_t g = 0; g < groups; ++g) {
            float out[1][LANES];
            linear_blocked_tile<1>(xr, packed.data() + g * in * LANES, zero_of(g), in, out);
            store(i, g, out[0]);
        }
    }
}

void linear_running(const HostTensor& x, const HostTensor& w, std::span<const std::size_t> x_rows,
                    std::span<const std::size_t> w_rows, std::size_t in, std::vector<float>& y) {
    std::size_t outs = w_rows.size();
    auto xs = x.strides[1], ws = w.strides[1];
    for (std::size_t i = 0; i < x_rows.size(); ++i) {
        for (std::size_t k = 0; k < outs; ++k) {
            float sum = 0.0f;
            for (std::size_t l = 0; l < in; ++l) sum += x.data[x_rows[i] + l * xs] * w.data[w_rows[k] + l * ws];
            y[i * outs + k] = sum;
        }
    }
}

}  // namespace

std::expected<std::vector<float>, HostTensorError> host_linear(const HostTensor& x, const HostTensor& w,
                                                              std::optional<std::span<const float>> bias) {
    if (x.shape.size() != 2 || w.shape.size() != 2) return std::unexpected(mismatch("linear expects rank-2 input and weight"));
    if (x.shape[1] != w.shape[1]) {
        return std::unexpected(mismatch(
            fmt::format("linear input dimension {} does not match weight input dimension {}", x.shape[1], w.shape[1])));
    }
    auto rows = x.shape[0], outs = w.shape[0], in = x.shape[1];
    if (bias && bias->size() != outs) {
        return std::unexpected(
            mismatch(fmt::format("linear bias length {} does not match output dimension {}", bias->size(), outs)));
    }
    auto total = checked_mul(rows, outs);
    if (!total) return std::unexpected(HostTensorError{HostTensorError::Kind::ElementCountOverflow, {}});
    std::vector<float> y(*total, 0.0f);
    auto x_rows = row_offsets(rows, x.strides[0]);
    auto w_rows = row_offsets(outs, w.strides[0]);
    if (!x_rows || !w_rows) return std::unexpected(HostTensorError{HostTensorError::Kind::ElementCountOverflow, {}});
    if (x.strides[1] == 1 && w.strides[1] == 1 && in >= BLOCK) {
        linear_blocked(x, w, *x_rows, *w_rows, in, y);
    } else {
        linear_running(x, w, *x_rows, *w_rows, in, y);
    }
    if (bias) {
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t k = 0; k < outs; ++k) y[i * outs + k] += (*bias)[k];
        }
    }
    return y;
}

}  // namespace vestral::tensor
