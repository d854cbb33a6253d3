/*
 * Decodes CTC output by taking the best token of each frame, merging repeats into runs and
 * dropping blanks. A decoder is made from a checked config, fed one row at a time, and then
 * consumed by the finishing step, which closes the last run and turns the ids into text. The
 * whole-input function does these steps in that order and stops at the first error.
 */
#include "decoding/ctc_greedy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vestral::decoding {

namespace {

using CtcError = CtcGreedyDecodeError;
using CtcKind = CtcError::Kind;

std::unexpected<CtcError> fail(CtcKind kind, std::size_t frame = 0) {
    CtcError e{kind};
    e.frame = frame;
    return std::unexpected(std::move(e));
}

}  // namespace

CtcError CtcGreedyDecodeError::blank_out_of_range(std::uint32_t blank, std::size_t vocab_size) {
    CtcError e{CtcKind::BlankTokenOutOfRange};
    e.blank_token_id = blank;
    e.vocab_size = vocab_size;
    return e;
}

CtcError CtcGreedyDecodeError::detokenize_failed(std::string message) {
    CtcError e{CtcKind::DetokenizeFailed};
    e.message = std::move(message);
    return e;
}

std::string CtcGreedyDecodeError::to_string() const {
    switch (kind) {
        case CtcKind::NoFrameLogits: return "ctc greedy decode: no frame logits";
        case CtcKind::BlankTokenOutOfRange:
            return fmt::format("ctc greedy decode: blank_token_id {} out of range for vocab_size {}", blank_token_id, vocab_size);
        case CtcKind::FrameWidthMismatch:
            return fmt::format("ctc greedy decode: frame {} logit row width {} != vocab_size {}", frame, width, vocab_size);
        case CtcKind::NonFiniteFrameLogits: return fmt::format("ctc greedy decode: frame {} has non-finite logits", frame);
        case CtcKind::DetokenizeFailed: return "ctc greedy decode: detokenize failed: " + message;
    }
    return {};
}

std::expected<void, CtcError> check_ctc_frame(std::span<const float> row, std::size_t frame, std::size_t vocab_size) {
    if (row.size() != vocab_size) {
        CtcError e{CtcKind::FrameWidthMismatch};
        e.frame = frame;
        e.width = row.size();
        e.vocab_size = vocab_size;
        return std::unexpected(std::move(e));
    }
    for (float v : row) {
        // Written as a negated comparison so that NaN, which compares false with everything, is
        // caught together with both infinities.
        if (!(std::fabs(v) <= std::numeric_limits<float>::max())) return fail(CtcKind::NonFiniteFrameLogits, frame);
    }
    return {};
}

std::expected<CtcGreedyDecoder, CtcError> new_ctc_greedy_decoder(CtcDecodeConfig config) {
    // This also refuses a `vocab_size` of 0, so a row that passes the frame check has at least one
    // value.
    if (config.blank_token_id >= config.vocab_size) {
        return std::unexpected(CtcError::blank_out_of_range(config.blank_token_id, config.vocab_size));
    }
    return CtcGreedyDecoder(std::move(config));
}

// Emits the open run with `frame` as its exclusive end: a run from 3 closed at 6 averages over 3
// frames. Blank runs leave no token. The run itself is not reset, so the caller must replace it or
// be finished with the decoder.
void CtcGreedyDecoder::close_run(std::size_t frame) {
    if (!run_ || run_->token == config_.blank_token_id) return;
    const std::size_t frames = std::max<std::size_t>(frame - run_->start, 1);
    token_ids_.push_back(run_->token);
    token_spans_.push_back({run_->start, std::max(frame, run_->start + 1), run_->token,
                            std::clamp(run_->probability_sum / static_cast<float>(frames), 0.0f, 1.0f)});
}

std::expected<void, CtcError> ctc_greedy_frame_step(CtcGreedyDecoder& d, std::span<const float> row) {
    const std::size_t f = d.frames_;
    // Checked before any state changes, so a rejected row leaves the decoder as it was.
    if (auto ok = check_ctc_frame(row, f, d.config_.vocab_size); !ok) return std::unexpected(std::move(ok.error()));
    std::size_t best = 0;
    for (std::size_t i = 1; i < row.size(); ++i) {
        // Strictly greater, so the lowest id wins a tie.
        if (row[i] > row[best]) best = i;
    }
    const auto a = static_cast<std::uint32_t>(best);
    float p = 0.0f;
    // Blank runs are never emitted, so their probability is not worked out and stays 0.
    if (a != d.config_.blank_token_id) {
        const float m = row[best];
        float sum = 0.0f;
        // Softmax relative to the best logit, whose own term is exactly 1, so large logits do not
        // overflow. Logits 2, 0, 0 sum to about 1.27, giving p of about 0.79.
        for (float v : row) sum += std::exp(v - m);
        if (std::isfinite(sum) && sum > 0.0f) p = std::min(1.0f, std::exp(row[best] - m) / sum);
    }
    // A repeat extends the run and adds to its sum; a different token, blank included, closes it.
    // So a, a, blank, a yields two tokens.
    if (d.run_ && d.run_->token == a) {
        d.run_->probability_sum += p;
    } else {
        d.close_run(f);
        d.run_ = CtcGreedyDecoder::Run{a, f, p};
    }
    // Stops at the maximum instead of wrapping to 0, which the finishing step reads as no frames
    // at all.
    if (d.frames_ != std::numeric_limits<std::size_t>::max()) ++d.frames_;
    return {};
}

std::expected<CtcDecodeOutput, CtcError> finish_ctc_greedy_decoder(CtcGreedyDecoder d, const CtcTextDecoder& decode_text) {
    if (d.frames_ == 0) return fail(CtcKind::NoFrameLogits);
    // No later frame will close the last run, so it is closed here, before the ids are handed to
    // the text decoder; otherwise its token would be lost.
    d.close_run(d.frames_);
    auto text = decode_text(d.token_ids_);
    if (!text) return std::unexpected(CtcError::detokenize_failed(std::move(text.error())));
    return CtcDecodeOutput{std::move(*text), std::move(d.token_ids_), std::move(d.token_spans_), d.frames_};
}

std::expected<CtcDecodeOutput, CtcError> ctc_greedy_decode(CtcDecodeConfig config, CtcFrames frames, const CtcTextDecoder& decode_text,
                                                        const CtcProgress& progress) {
    auto decoder = new_ctc_greedy_decoder(std::move(config));
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    for (std::size_t k = 0; k < frames.size(); ++k) {
        if (auto ok = ctc_greedy_frame_step(*decoder, frames[k]); !ok) return std::unexpected(std::move(ok.error()));
        // Reported after the frame has been accepted, counting from 1, so the last call has both
        // numbers equal. An empty callback is skipped.
        if (progress) progress(k + 1, frames.size());
    }
    return finish_ctc_greedy_decoder(std::move(*decoder), decode_text);
}

}  // namespace vestral::decoding
