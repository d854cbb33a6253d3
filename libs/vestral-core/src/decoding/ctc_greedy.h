/*
 * Declares a greedy decoder that friend functions build, feed one row of scores at a time and
 * finally consume, so a caller can decode while frames are still arriving. Between calls the
 * decoder object carries the whole state: closed tokens and their spans in two vectors, and the
 * run still open in an optional. The configuration, output, error and callback types also serve
 * the prefix beam search, which falls back to ctc_greedy_decode when no phrase can be favoured.
 */
#pragma once
// Greedy (best path) CTC decoding, usable frame by frame, and the types every CTC decode shares.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decoding/phrase_bias.h"

namespace vestral::decoding {

// The field order matters, because run_ctc_decode_traced fills this aggregate by position: bias
// entries, vocabulary size, blank. The blank must lie below vocab_size, so a vocabulary of 32
// takes blanks 0 to 31.
struct CtcDecodeConfig {
    std::vector<PhraseBiasEntry> phrase_bias;  // read only by the prefix beam search
    std::size_t vocab_size = 0;
    std::uint32_t blank_token_id = 0;
};

// A half-open range of frames: start 3 and end 7 cover frames 3 to 6.
struct CtcTokenSpan {
    std::size_t start_frame = 0;
    std::size_t end_frame = 0;  // exclusive, at least start_frame + 1
    std::uint32_t token_id = 0;
    float probability = 0;
    bool operator==(const CtcTokenSpan&) const = default;
};

struct CtcDecodeOutput {
    std::string text;
    std::vector<std::uint32_t> token_ids;
    std::vector<CtcTokenSpan> token_spans;
    std::size_t frame_count = 0;
};

// One flat record for all kinds of failure. Kind has no default and must be given, while the
// fields that a kind does not use stay at zero or empty.
struct CtcGreedyDecodeError {
    enum class Kind : std::uint8_t { NoFrameLogits, BlankTokenOutOfRange, FrameWidthMismatch, NonFiniteFrameLogits, DetokenizeFailed };
    Kind kind;
    std::uint32_t blank_token_id = 0;
    std::size_t vocab_size = 0;
    std::size_t frame = 0;
    std::size_t width = 0;
    std::string message;  // DetokenizeFailed

    static CtcGreedyDecodeError blank_out_of_range(std::uint32_t blank, std::size_t vocab_size);
    static CtcGreedyDecodeError detokenize_failed(std::string message);
    std::string to_string() const;
};

using CtcTextDecoder = std::function<std::expected<std::string, std::string>(std::span<const std::uint32_t>)>;
using CtcProgress = std::function<void(std::size_t done, std::size_t total)>;
using CtcFrames = std::span<const std::span<const float>>;

// The constructor is private, so a decoder is obtained from new_ctc_greedy_decoder, which can
// refuse a configuration by returning an error instead.
class CtcGreedyDecoder {
public:
    const CtcDecodeConfig& config() const { return config_; }
    std::size_t frames_consumed() const { return frames_; }

private:
    friend std::expected<CtcGreedyDecoder, CtcGreedyDecodeError> new_ctc_greedy_decoder(CtcDecodeConfig config);
    friend std::expected<void, CtcGreedyDecodeError> ctc_greedy_frame_step(CtcGreedyDecoder& decoder, std::span<const float> row);
    friend std::expected<CtcDecodeOutput, CtcGreedyDecodeError> finish_ctc_greedy_decoder(CtcGreedyDecoder decoder,
                                                                                         const CtcTextDecoder& decode_text);
    explicit CtcGreedyDecoder(CtcDecodeConfig config) : config_(std::move(config)) {}
    void close_run(std::size_t frame);

    struct Run {
        std::uint32_t token;
        std::size_t start;
        float probability_sum;
    };
    CtcDecodeConfig config_;
    std::vector<std::uint32_t> token_ids_;
    std::vector<CtcTokenSpan> token_spans_;
    std::optional<Run> run_;
    std::size_t frames_ = 0;
};

std::expected<CtcGreedyDecoder, CtcGreedyDecodeError> new_ctc_greedy_decoder(CtcDecodeConfig config);
// On an error nothing of the frame is applied.
std::expected<void, CtcGreedyDecodeError> ctc_greedy_frame_step(CtcGreedyDecoder& decoder, std::span<const float> row);
// Takes the decoder by value: a caller that moves it in gives up its state, while one that copies
// it can go on feeding the original.
std::expected<CtcDecodeOutput, CtcGreedyDecodeError> finish_ctc_greedy_decoder(CtcGreedyDecoder decoder, const CtcTextDecoder& decode_text);

// The whole utterance: every frame in order (progress after each), then the finish.
std::expected<CtcDecodeOutput, CtcGreedyDecodeError> ctc_greedy_decode(CtcDecodeConfig config, CtcFrames frames,
                                                                       const CtcTextDecoder& decode_text, const CtcProgress& progress);

// Frame checks shared with the beam search: the width, then every value finite.
std::expected<void, CtcGreedyDecodeError> check_ctc_frame(std::span<const float> row, std::size_t frame, std::size_t vocab_size);

}  // namespace vestral::decoding
