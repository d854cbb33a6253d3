/*
 * Builds float tables in host memory from sizes and weights, with no graph or device involved. The
 * functions share no state and can be called in any order. The first three check shapes and size
 * products before they allocate, and return an error text instead of a partial table; the softmax
 * checks its sum before it divides.
 */
#include "models/xasr_zipformer/encoder/host_inputs.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/first_failure.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::xasr_zipformer {

std::expected<std::vector<float>, std::string> xasr_relative_position_table(std::uint64_t left, std::uint64_t frames, std::uint64_t dim) {
    FirstFailure<std::string> run;
    run.refuse_if(dim % 2 != 0, [] { return std::string("xasr relative positional encoding dim must be even"); });
    std::uint64_t rows = 0;
    // The limit on frames is needed because 2 * frames is computed before the checked add: 2^63
    // frames would wrap to 0 unnoticed. Zero frames is refused too.
    const bool rows_overflow = frames == 0 || __builtin_add_overflow(left, 2 * frames, &rows) || frames > (std::uint64_t{1} << 62);
    run.refuse_if(rows_overflow, [] { return std::string("xasr relative positional sequence length overflows"); });
    rows = rows_overflow ? 0 : rows - 1;
    std::uint64_t count = 0;
    run.refuse_if(__builtin_mul_overflow(rows, dim, &count), [] { return std::string("xasr relative positional output length overflows"); });
    if (!run) return std::move(run).failure();
    std::vector<float> table(count);
    const float s = std::sqrt(static_cast<float>(dim)), ln_s = std::log(s), scale = static_cast<float>(dim) / 6.2831855f;
    for (std::uint64_t r = 0; r < rows; ++r) {
        // Signed subtraction lets positions go below zero: left 2 and frames 3 give 7 rows, with x
        // from -4 to 2.
        const float x = static_cast<float>(static_cast<std::int64_t>(r) - static_cast<std::int64_t>(left + frames - 1));
        const float sign = x < 0 ? -1.0f : 1.0f;
        // The logarithm squeezes far distances together and atan bounds the angle, so near
        // positions stay the best separated. At x = 0 theta is 0.
        const float theta = std::atan(sign * s * (std::log(std::abs(x) + s) - ln_s) / scale);
        float* row = table.data() + r * dim;
        for (std::uint64_t k = 1; k <= dim / 2; ++k) {
            row[2 * k - 2] = std::cos(static_cast<float>(k) * theta);
            row[2 * k - 1] = std::sin(static_cast<float>(k) * theta);
        }
        // Overwrites the last sine with a constant: for dim 4, columns 0 to 2 keep cos, sin, cos
        // and column 3 is 1.
        if (dim > 0) row[dim - 1] = 1.0f;
    }
    return table;
}

std::expected<std::vector<float>, std::string> xasr_left_context_mask(std::uint64_t left, std::uint64_t frames, std::uint64_t valid) {
    FirstFailure<std::string> run;
    run.refuse_if(valid > left, [&] { return fmt::format("xasr attention valid left context {} exceeds {}", valid, left); });
    std::uint64_t keys = 0, count = 0;
    run.refuse_if(__builtin_add_overflow(left, frames, &keys), [] { return std::string("xasr stack0 key length overflows"); });
    run.refuse_if(__builtin_mul_overflow(keys, frames, &count), [] { return std::string("xasr stack0 attention mask length overflows"); });
    if (!run) return std::move(run).failure();
    std::vector<float> mask(count, 0.0f);
    for (std::uint64_t i = 0; i < frames; ++i) {
        // With left 4, frames 2 and valid 1, each row has 6 keys and its first 3 are masked. The
        // chunk's own keys stay 0.
        for (std::uint64_t j = 0; j < left - valid; ++j) mask[i * keys + j] = kXasrMaskedScore;
    }
    return mask;
}

std::expected<std::vector<float>, std::string> xasr_chunk_scale(const XasrHostTensor& scale, std::uint64_t channels, std::uint64_t frames) {
    FirstFailure<std::string> run;
    const bool shaped = scale.dims.size() == 3 && scale.dims[0] == 2 && scale.dims[1] >= channels;
    run.refuse_if(!shaped, [&] { return fmt::format("xasr chunkwise_conv_scale has dims {}, expected [2, {}, W]", ggml_runtime::format_dims(scale.dims), channels); });
    std::uint64_t count = 0;
    run.refuse_if(__builtin_mul_overflow(channels, frames, &count), [] { return std::string("xasr chunkwise conv scale length overflows"); });
    if (!run) return std::move(run).failure();
    const std::uint64_t cs = scale.dims[1], w = scale.dims[2];
    // The stride is the tensor's own channel count, which may exceed the channels asked for.
    auto at = [&](std::uint64_t plane, std::uint64_t m, std::uint64_t k) { return scale.values[(plane * cs + m) * w + k]; };
    std::vector<float> out(count);
    for (std::uint64_t m = 0; m < channels; ++m) {
        for (std::uint64_t i = 0; i < frames; ++i) {
            const float left = i < w ? at(0, m, i) : 0.0f;
            // With 8 frames and w 3, the right edge is 0 up to frame 4, then reads entries 0 to 2.
            // With 2 frames it reads the last two, 1 and 2, and both edges add up on each frame.
            const float right = frames < w ? at(1, m, w - frames + i) : i < frames - w ? 0.0f : at(1, m, i - (frames - w));
            out[m * frames + i] = 1.0f + left + right;
        }
    }
    return out;
}

std::expected<std::vector<float>, std::string> xasr_softmax_weights(std::span<const float> values) {
    float m = -std::numeric_limits<float>::infinity();
    for (float v : values) {
        if (!std::isnan(v) && v > m) m = v;
    }
    std::vector<float> e(values.size());
    float sum = 0.0f;
    // Subtracting the maximum makes the largest term exp(0) = 1, so large scores can't overflow.
    for (std::size_t k = 0; k < values.size(); ++k) sum += e[k] = std::exp(values[k] - m);
    // Catches empty input (sum 0), and NaN or infinite maxima, which make the sum NaN.
    if (!std::isfinite(sum) || !(sum > 0.0f)) return std::unexpected(std::string("xasr softmax denominator must be finite and positive"));
    for (float& v : e) v /= sum;
    return e;
}

}  // namespace vestral::models::xasr_zipformer
