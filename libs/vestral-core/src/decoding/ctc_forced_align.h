#pragma once
// Forced alignment of a known token sequence to CTC emissions: the best path through the trellis
// of 2L+1 states (a blank before, between and after the L target tokens) over log-probability
// rows, and the frame span each target token takes on that path.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "decoding/ctc_greedy.h"

namespace vestral::decoding {

struct CtcAlignError {
    enum class Kind : std::uint8_t { EmptyTarget, BlankInTarget, TokenOutOfRange, FrameWidthMismatch, NonFiniteFrame, TooShort, TooLong };
    Kind kind;
    std::size_t tokens = 0;  // TooShort: the target's length
    std::size_t frames = 0;  // TooShort: the frames there are
    std::size_t frame = 0;
    std::size_t width = 0;
    std::size_t vocab_size = 0;
    std::uint32_t token = 0;
    std::string to_string() const;
};

// Each row of `values` (frames of `width` logits) becomes its log-softmax, in place.
void log_softmax_rows(std::span<float> values, std::size_t width);

struct CtcAlignment {
    std::vector<CtcTokenSpan> token_spans;  // one per target token, in order; probability: mean over its frames
    double score = 0;                        // the path's summed log-probability
};

// Ties between paths of equal score go to the one whose states, read from the last frame back,
// are the highest: each token is entered as early as it can be. A path needs a frame per token
// and one more between two equal neighbours; fewer frames is TooShort. The trellis of frames
// times states is bounded (TooLong past it): align long audio in windows.
std::expected<CtcAlignment, CtcAlignError> ctc_forced_align(CtcFrames log_probs, std::span<const std::uint32_t> targets,
                                                            std::uint32_t blank, std::size_t vocab_size);

}  // namespace vestral::decoding
