/*
 * Scores the next token on the host from the recent token ids and one encoder frame. A caller
 * projects the id context into the scratch, puts the encoder projection there too, then runs the
 * joiner and picks a token, which it may push into the context. The scratch is the shared state:
 * the joiner reads both projections from it and writes hidden values and logits back, so both must
 * be filled first.
 */
#include "models/xasr_zipformer/decoder/stateless_decoder.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "models/xasr_zipformer/encoder/host_inputs.h"

namespace vestral::models::xasr_zipformer {

namespace {

// IEEE total order as a signed key: -0.0 ranks below +0.0.
std::int32_t total_order_key(float v) {
    // Flipping a negative's magnitude bits gives larger magnitudes smaller keys: -0.0 has only its
    // sign bit set and becomes -1, one below the 0 of +0.0.
    const std::int32_t bits = std::bit_cast<std::int32_t>(v);
    return bits < 0 ? bits ^ 0x7FFF'FFFF : bits;
}

}  // namespace

void XasrDecoderContext::push(std::uint32_t token) {
    // The length never changes, which run_xasr_decoder relies on when it compares it with the
    // kernel: {0, 5} after push(7) is {5, 7}.
    std::rotate(ids.begin(), ids.begin() + 1, ids.end());
    ids.back() = token;
}

// context_size has to equal the convolution's first dimension, or run_xasr_decoder refuses the
// context.
XasrDecoderContext blank_xasr_decoder_context(const XasrHostDecoding& d) { return {std::vector<std::uint32_t>(d.context_size, d.blank_id)}; }

std::expected<std::vector<float>, std::string> run_xasr_decoder(const XasrDecoderWeights& w, std::span<const std::uint32_t> context) {
    const std::uint64_t dim = w.embedding.input_dim, vocab = w.embedding.output_dim, k = w.conv.dims.empty() ? 0 : w.conv.dims[0];
    const std::uint64_t n = context.size();
    if (n != k) return std::unexpected(fmt::format("xasr decoder expected context_size {}, got {}", k, n));
    // Each id picks an embedding row by plain pointer arithmetic below, so the range check has to
    // come first.
    for (std::uint32_t id : context) {
        if (id >= vocab) return std::unexpected(fmt::format("xasr decoder token id {} out of range for vocab {}", id, vocab));
    }
    const std::uint64_t groups = w.conv_groups;
    // The zero test stands first because the remainder would otherwise divide by zero.
    if (groups == 0 || dim % groups != 0) return std::unexpected(fmt::format("xasr decoder channels {} must be divisible by groups {}", dim, groups));
    // Sized before it is filled: a size that wrapped would be written past its end.
    std::uint64_t values = 0;
    if (__builtin_mul_overflow(dim, n, &values)) return std::unexpected(std::string("xasr decoder input shape overflow"));
    std::vector<float> x(values, 0.0f);  // channel-major: x[c * n + t]
    for (std::uint64_t t = 0; t < n; ++t) {
        const float* row = w.embedding.values.data() + context[t] * dim;
        for (std::uint64_t c = 0; c < dim; ++c) x[c * n + t] = row[c];
    }
    const std::uint64_t width = dim / groups;
    std::uint64_t weights = 0;
    if (__builtin_mul_overflow(dim, width, &weights) || __builtin_mul_overflow(weights, n, &weights)) {
        return std::unexpected(std::string("xasr decoder conv weight shape overflow"));
    }
    // With the exact count established here, the loops below can index the kernel without further
    // checks.
    if (w.conv.values.size() != weights) return std::unexpected(fmt::format("xasr decoder conv has {} values, expected {}", w.conv.values.size(), weights));
    std::vector<float> out(dim);
    for (std::uint64_t o = 0; o < dim; ++o) {
        // First channel of the group that output o belongs to: with dim 6 and 3 groups, width is
        // 2, and o = 5 gives base 4, so it reads channels 4 and 5.
        const std::uint64_t base = o - o % width;
        float sum = 0.0f;
        for (std::uint64_t j = 0; j < width; ++j) {
            for (std::uint64_t t = 0; t < n; ++t) {
                const float product = x[(base + j) * n + t] * w.conv.values[(o * width + j) * n + t];
                sum += product;
            }
        }
        // A NaN sum fails the comparison and becomes 0 as well.
        out[o] = sum > 0.0f ? sum : 0.0f;
    }
    return out;
}

// The projection depends on the context alone, so it stays valid in the scratch until an id is
// pushed.
std::expected<void, std::string> project_xasr_decoder(const XasrHostDecoding& d, XasrJoinerScratch& scratch, std::span<const std::uint32_t> context) {
    auto out = run_xasr_decoder(d.decoder, context);
    if (!out) return std::unexpected(std::move(out.error()));
    return xasr_linear_matvec(d.joiner.decoder_proj.weight, *out, d.joiner.decoder_proj.bias, scratch.decoder_projection);
}

XasrJoinerScratch new_xasr_joiner_scratch(const XasrJoinerWeights& j) {
    return {std::vector<float>(j.encoder_proj.weight.output_dim), std::vector<float>(j.decoder_proj.weight.output_dim),
            std::vector<float>(j.encoder_proj.weight.output_dim), std::vector<float>(j.output_linear.weight.output_dim)};
}

std::expected<std::span<const float>, std::string> run_xasr_joiner(const XasrJoinerWeights& j, XasrJoinerScratch& s) {
    const std::size_t a = s.encoder_projection.size(), b = s.decoder_projection.size();
    if (a != b) return std::unexpected(fmt::format("xasr joiner projected dims differ: encoder {} vs decoder {}", a, b));
    for (std::size_t i = 0; i < std::min(a, s.hidden.size()); ++i) s.hidden[i] = std::tanh(s.encoder_projection[i] + s.decoder_projection[i]);
    if (auto ok = xasr_linear_matvec(j.output_linear.weight, s.hidden, j.output_linear.bias, s.logits); !ok) return std::unexpected(std::move(ok.error()));
    // The span views the scratch, so the next joiner run on it overwrites these logits.
    return std::span<const float>(s.logits);
}

std::optional<std::uint32_t> xasr_argmax_finite(std::span<const float> logits) {
    std::optional<std::uint32_t> best;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (!std::isfinite(logits[i])) continue;
        // >= lets a later equal value win: {1.5, 3.0, NaN, 3.0} gives 3.
        if (!best || total_order_key(logits[i]) >= total_order_key(logits[*best])) best = static_cast<std::uint32_t>(i);
    }
    return best;
}

std::expected<std::uint32_t, std::string> select_xasr_joiner_token(const XasrJoinerWeights& j, XasrJoinerScratch& s) {
    auto logits = run_xasr_joiner(j, s);
    if (!logits) return std::unexpected(std::move(logits.error()));
    auto best = xasr_argmax_finite(*logits);
    // Reached also when logits exist but none of them is finite.
    if (!best) return std::unexpected(std::string("xasr joiner produced no logits"));
    return *best;
}

float xasr_token_probability(std::span<const float> logits, std::uint32_t selected) {
    const auto weights = xasr_softmax_weights(logits);
    // Rounding can lift a weight slightly above 1, hence the cap; `selected` must be an index into
    // `logits`.
    return weights ? std::min(1.0f, (*weights)[selected]) : 0.0f;
}

}  // namespace vestral::models::xasr_zipformer
