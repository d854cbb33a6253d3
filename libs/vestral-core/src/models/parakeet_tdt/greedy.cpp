/*
 * Turns encoder frames into tokens with a greedy loop that knows the model only through three
 * callbacks: reset_and_prefill, advance and joint. TdtHostDecoder supplies them on the CPU, and
 * decode_tdt_greedy_host ties the two together. The predictor's projection is the shared state: it
 * changes only on a reset or an emitted token, and each joint call adds it to a frame.
 */
#include "models/parakeet_tdt/greedy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vestral::models::parakeet_tdt {

namespace {

// IEEE total order on finite values: -0 ranks below +0.
bool total_order_at_least(float a, float b) {
    // For two zeros only the pair a = -0, b = +0 gives false; equal signs still count as "at
    // least".
    if (a == b && a == 0.0f) return !std::signbit(a) || std::signbit(b);
    return a >= b;
}

}  // namespace

// The weights are held by reference and must outlive the decoder. With 0 or 1 threads no workers
// are made and a null pointer is passed to the row functions. state_ is not set up here, so
// reset_and_prefill must come before advance or joint.
TdtHostDecoder::TdtHostDecoder(const TdtPredictorWeights& p, const TdtJointWeights& j, std::uint64_t threads)
    : p_(p),
      j_(j),
      workers_(threads > 1 ? std::make_unique<RowWorkers>(threads) : nullptr),
      projected_(j.joint_hidden),
      hidden_(j.joint_hidden),
      logits_(j.out_bias.size()) {}

std::expected<void, std::string> TdtHostDecoder::reset_and_prefill(std::uint32_t token) {
    state_ = new_tdt_predictor_state(p_.layers.size(), p_.pred_hidden);
    return advance(token);
}

// Steps the LSTM, then caches pred_weight * output + pred_bias in projected_. Several joint calls
// can use that cache without repeating the work. If the step fails, the old projection remains.
std::expected<void, std::string> TdtHostDecoder::advance(std::uint32_t token) {
    if (auto ok = tdt_lstm_step(p_, token, state_, output_, workers_.get()); !ok) return ok;
    row_dots_f32_split(workers_.get(), j_.pred_weight, output_, projected_);
    for (std::size_t r = 0; r < projected_.size(); ++r) projected_[r] += j_.pred_bias[r];
    return {};
}

std::expected<std::span<const float>, std::string> TdtHostDecoder::joint(std::span<const float> frame) {
    const std::size_t n = std::min({frame.size(), hidden_.size(), projected_.size()});
    for (std::size_t i = 0; i < n; ++i) {
        const float sum = frame[i] + projected_[i];
        // std::max(NaN, 0.0f) returns NaN, so NaN is mapped to 0 explicitly. Otherwise this is a
        // ReLU: 0.5 + -2.0 becomes 0.
        hidden_[i] = std::isnan(sum) ? 0.0f : std::max(sum, 0.0f);
    }
    row_dots_f32_split(workers_.get(), j_.out_weight, hidden_, logits_);
    for (std::size_t r = 0; r < logits_.size(); ++r) logits_[r] += j_.out_bias[r];
    // The span refers to logits_ and is overwritten by the next call.
    return logits_;
}

std::optional<std::size_t> tdt_finite_argmax(std::span<const float> values) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) continue;
        // "At least" lets a later equal value replace the earlier one: {1, 3, 3} gives index 2.
        // {+0, -0} stays at index 0.
        if (!best || total_order_at_least(values[i], values[*best])) best = i;
    }
    return best;
}

// Subtracting the maximum keeps each exponent at or below 0, so exp cannot overflow: logits 1000
// and 999 become 1 and 0.368, and the first scores 1 / 1.368 = 0.73. `token` must be a valid
// index.
float tdt_token_confidence(std::span<const float> logits, std::size_t token) {
    float m = -std::numeric_limits<float>::infinity();
    for (float v : logits) {
        if (!std::isnan(v) && v > m) m = v;
    }
    // Catches an empty span, no value above -inf, and a +inf maximum.
    if (!std::isfinite(m)) return 0.0f;
    float sum = -0.0f;
    for (float v : logits) sum += std::exp(v - m);
    // A NaN logit is skipped in the maximum but makes the sum NaN, so it ends here with 0.
    if (!std::isfinite(sum) || !(sum > 0.0f)) return 0.0f;
    return std::min(1.0f, std::exp(logits[token] - m) / sum);
}

std::expected<std::vector<ParakeetTdtToken>, std::string> decode_tdt_greedy_host(std::span<const float> encoder, std::uint64_t frames,
                                                                                 const ParakeetTdtRuntimeConfig& c,
                                                                                 const TdtPredictorWeights& predictor,
                                                                                 const TdtJointWeights& joint, const TdtCancelQuery& cancelled,
                                                                                 const TdtProgress& progress, std::uint64_t threads) {
    TdtHostDecoder host(predictor, joint, threads);
    // The callbacks capture `host` by reference; both live until the decode below returns.
    TdtDecoderSteps steps{host.width(), [&](std::uint32_t t) { return host.reset_and_prefill(t); },
                          [&](std::uint32_t t) { return host.advance(t); }, [&](std::span<const float> f) { return host.joint(f); }};
    return decode_tdt_greedy(encoder, frames, c, steps, cancelled, progress);
}

// Checks shapes, primes the predictor with the blank token, then walks the frames. Zero frames
// still run the prefill and give an empty list. Any callback failure or cancellation drops the
// tokens found so far.
std::expected<std::vector<ParakeetTdtToken>, std::string> decode_tdt_greedy(std::span<const float> encoder, std::uint64_t frames,
                                                                            const ParakeetTdtRuntimeConfig& c, TdtDecoderSteps& decoder,
                                                                            const TdtCancelQuery& cancelled, const TdtProgress& progress) {
    if (cancelled && cancelled()) return std::unexpected(std::string("parakeet-tdt decode canceled before predictor prefill"));
    const std::uint64_t w = c.joint_hidden, v = c.vocab_size, d = c.n_durations;
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(frames, w, &expected)) return std::unexpected(std::string("parakeet-tdt greedy encoder shape overflow"));
    if (encoder.size() != expected) {
        return std::unexpected(fmt::format("parakeet-tdt greedy got {} encoder values, expected {}", encoder.size(), expected));
    }
    // Makes the split of the logits below valid: the first v entries are tokens, the next d are
    // durations.
    if (decoder.width != v + d) {
        return std::unexpected(fmt::format("parakeet-tdt joint head has {} rows, expected vocab {} + durations {}", decoder.width, v, d));
    }
    std::vector<ParakeetTdtToken> tokens;
    if (auto ok = decoder.reset_and_prefill(c.blank_token_id); !ok) return std::unexpected(std::move(ok.error()));
    std::uint64_t t = 0;
    while (t < frames) {
        if (cancelled && cancelled()) return std::unexpected(fmt::format("parakeet-tdt decode canceled at encoder frame {}", t));
        const std::span<const float> frame = encoder.subspan(t * w, w);
        // Applies when the symbol cap ends the frame while the duration is still 0, so the outer
        // loop always moves on.
        std::uint64_t advance = 1;
        for (std::uint64_t s = 0;;) {
            if (cancelled && cancelled()) return std::unexpected(fmt::format("parakeet-tdt decode canceled at encoder frame {}, symbol {}", t, s));
            auto joined = decoder.joint(frame);
            if (!joined) return std::unexpected(std::move(joined.error()));
            const std::span<const float> logits = *joined;
            const auto token = tdt_finite_argmax(logits.first(v));
            if (!token) return std::unexpected(std::string("parakeet-tdt joint produced no token logits"));
            const auto duration = tdt_finite_argmax(logits.subspan(v, d));
            if (!duration) return std::unexpected(std::string("parakeet-tdt joint produced no duration logits"));
            if (*token != c.blank_token_id) {
                const float confidence = tdt_token_confidence(logits.first(v), *token);
                // The end frame is clamped: at frame 8 of 10 a duration of 4 gives 8 to 10.
                // Confidence is taken over the token logits alone.
                tokens.push_back({t, std::min(frames, t + *duration), static_cast<std::uint32_t>(*token), confidence});
                // Only emitted tokens reach the predictor; a blank leaves its state as it was.
                if (auto ok = decoder.advance(static_cast<std::uint32_t>(*token)); !ok) return std::unexpected(std::move(ok.error()));
            }
            // The duration's index is itself the number of frames to skip. With 0 the same frame
            // is scored again.
            if (*duration != 0) {
                advance = *duration;
                break;
            }
            // Counts blanks too. A cap of 10 allows at most ten joint calls on one frame.
            if (++s >= c.max_symbols_per_step) break;
        }
        t += advance;
        // t can pass the end, as in 8 + 4 = 12 of 10, so progress is capped at `frames`.
        if (progress) progress(std::min(t, frames), frames);
    }
    return tokens;
}

}  // namespace vestral::models::parakeet_tdt
