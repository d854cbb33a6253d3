/*
 * Builds attention masks in host memory as 16-bit values, one row of keys per query or sequence,
 * and uploads them in the type of the graph's input. Each builder checks its counts, fills the
 * mask as visible and then hides the tail of each row with `hide_from`.
 */
#include "nn/masks.h"

#include <algorithm>
#include <limits>

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

// Masks are single host allocations uploaded whole; larger ones are refused up front.
constexpr uint64_t kMaxMaskBytes = uint64_t{1} << 31;

// Dividing the limit avoids overflow in a byte count. Exactly 2^30 elements still pass, so a
// square causal mask can have up to 32768 positions.
bool too_large(uint64_t elements) { return elements > kMaxMaskBytes / sizeof(uint16_t); }

std::unexpected<GgmlCpuGraphError> fixed_refusal(const char* reason) {
    return std::unexpected(graph_error::unsupported(reason));
}

constexpr const char* kElementOverflow = "fixed KV attention mask element count overflow";
constexpr const char* kExceedsMax = "fixed KV attention mask token count exceeds max positions";
constexpr const char* kNoSequences = "fixed KV attention mask sequence count must be positive";

// Hides keys [visible, K) of the row starting at `row`.
void hide_from(std::vector<uint16_t>& mask, uint64_t row, uint64_t visible, uint64_t keys) {
    // `visible` must not exceed `keys`, or the range would run backwards; the builders' checks
    // ensure this. When the two are equal nothing is hidden.
    std::fill(mask.begin() + static_cast<ptrdiff_t>(row + visible), mask.begin() + static_cast<ptrdiff_t>(row + keys),
              kMaskHidden);
}

}  // namespace

std::expected<SharedMask, LabelledGraphError> build_causal_attention_mask(uint64_t n, const char* label) {
    uint64_t count;
    if (__builtin_mul_overflow(n, n, &count) || too_large(count)) {
        return std::unexpected(LabelledGraphError{label, graph_error::unsupported("nn::decoder shape overflow")});
    }
    auto mask = std::make_shared<std::vector<uint16_t>>(count, kMaskVisible);
    // Query q sees keys 0 to q. For n = 3, row 0 hides keys 1 and 2, and row 2 hides none.
    for (uint64_t q = 0; q < n; ++q) hide_from(*mask, q * n, q + 1, n);
    return mask;
}

std::expected<std::vector<uint16_t>, GgmlCpuGraphError> build_fixed_kv_attention_mask(
    uint64_t max_positions, std::span<const uint64_t> token_counts) {
    if (token_counts.empty()) return fixed_refusal(kNoSequences);
    // A count equal to max_positions is allowed and leaves the whole row visible.
    if (std::ranges::any_of(token_counts, [&](uint64_t c) { return c > max_positions; })) {
        return fixed_refusal(kExceedsMax);
    }
    uint64_t count;
    if (__builtin_mul_overflow(max_positions, token_counts.size(), &count) || too_large(count)) {
        return fixed_refusal(kElementOverflow);
    }
    std::vector<uint16_t> mask(count, kMaskVisible);
    // With 4 positions and counts {2, 0}, the first row hides keys 2 and 3 and the second hides
    // all four.
    for (size_t s = 0; s < token_counts.size(); ++s) hide_from(mask, s * max_positions, token_counts[s], max_positions);
    return mask;
}

std::expected<std::vector<uint16_t>, GgmlCpuGraphError> build_row_index_kv_attention_mask(
    uint64_t max_positions, uint64_t query_count, uint64_t n_seq, std::span<const uint64_t> row_indices) {
    if (query_count == 0) return fixed_refusal("fixed KV attention mask query count must be positive");
    if (n_seq == 0) return fixed_refusal(kNoSequences);
    uint64_t rows;
    if (__builtin_mul_overflow(query_count, n_seq, &rows)) return fixed_refusal(kElementOverflow);
    if (row_indices.size() != rows) return fixed_refusal("fixed KV attention mask row-index count mismatch");
    // These are indices, not counts, so max_positions itself is already out of range. The check
    // also keeps the + 1 below from overflowing.
    if (std::ranges::any_of(row_indices, [&](uint64_t r) { return r >= max_positions; })) {
        return fixed_refusal(kExceedsMax);
    }
    uint64_t count;
    if (__builtin_mul_overflow(max_positions, rows, &count) || too_large(count)) return fixed_refusal(kElementOverflow);
    std::vector<uint16_t> mask(count, kMaskVisible);
    // A query sees the keys up to and including its own row: with 4 positions, index 1 leaves keys
    // 0 and 1 visible.
    for (uint64_t i = 0; i < rows; ++i) hide_from(mask, i * max_positions, row_indices[i] + 1, max_positions);
    return mask;
}

std::vector<float> f32_mask(std::span<const uint16_t> mask) {
    std::vector<float> out(mask.size());
    // Hidden entries become the most negative finite float rather than infinity, and every other
    // value becomes 0.
    std::ranges::transform(mask, out.begin(), [](uint16_t m) { return m == kMaskHidden ? std::numeric_limits<float>::lowest() : 0.0f; });
    return out;
}

UploadResult upload_attention_mask(RunnerGraph& graph, ggml_tensor* input, std::span<const uint16_t> mask, const char* name) {
    // The null test comes before the type is read. A null input takes the f16 path, as does any
    // type other than f32.
    if (input == nullptr || input->type != GGML_TYPE_F32) return upload_f16_input(graph, input, mask, name);
    return upload_f32_input(graph, input, f32_mask(mask), name);
}

}  // namespace vestral::nn
