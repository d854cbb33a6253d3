#pragma once
// The CTC head (its projection in a static arena) and the joint decode: the log-softmax graph over
// the unbiased encoder rows, the greedy path, the prefix beam and the attention rescoring of its
// n-best over the (possibly hotword-biased) rescoring rows.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "models/dolphin/decoder/decoder.h"

namespace vestral::models::dolphin {

struct DolphinCtcHead {
    std::optional<ggml_runtime::StaticTensorArena> arena;
    ggml_tensor *weight, *bias;
    std::uint64_t d_model, vocab;
};

std::expected<DolphinCtcHead, DolphinJointDecodeError> build_dolphin_ctc_head(ggml_runtime::GgmlGraphRunner& runner, const DolphinRuntimeWeights& weights,
                                                                            std::uint64_t d_model, std::uint64_t vocab);

// frames × vocab log-probabilities, frame-major.
std::expected<std::vector<float>, DolphinJointDecodeError> dolphin_ctc_log_probs(ggml_runtime::GgmlGraphRunner& runner, const DolphinCtcHead& head,
                                                                               std::span<const float> encoder_out, std::uint64_t frames);

struct DolphinJointDecodeResult {
    std::vector<std::uint32_t> best_ids;
    std::vector<std::uint32_t> greedy_ids;
    std::vector<RescoredHypothesis> rescored;
};

std::expected<DolphinJointDecodeResult, DolphinJointDecodeError> run_dolphin_joint_decode(
    ggml_runtime::GgmlGraphRunner& runner, const DolphinCtcHead& head, const DolphinDecoderWeights& decoder, std::span<const float> ctc_encoder_out,
    std::span<const float> rescoring_encoder_out, std::uint64_t frames, const DolphinJointDecodeOptions& options,
    const std::function<bool()>& is_canceled, const DolphinProgress* progress);

}  // namespace vestral::models::dolphin
