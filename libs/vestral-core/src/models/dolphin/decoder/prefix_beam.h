#pragma once
// The host side of the CTC pass: the greedy path and the f64 prefix beam search over frame-major
// log-probabilities, with the stable best-first order (ties by the id lists) the rescoring shares.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "models/dolphin/decoder/joint_decode_records.h"

namespace vestral::models::dolphin {

double log_add_exp(double a, double b);

// Lower ids first, a proper prefix before the longer list.
bool ids_before(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// Arg-max per frame (the lowest id wins a tie); blanks and repeats of the previous frame dropped.
std::vector<std::uint32_t> dolphin_greedy_ctc_path(std::span<const float> log_probs, std::uint64_t vocab, std::uint32_t blank);

using DolphinProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Polls `is_canceled` before each frame and reports (t + 1, frames + 2) after it.
std::expected<std::vector<CtcHypothesis>, DolphinJointDecodeError> dolphin_ctc_prefix_beam(std::span<const float> log_probs, std::uint64_t frames,
                                                                                         std::uint64_t vocab, std::uint64_t beam_size,
                                                                                         std::uint32_t blank, const std::function<bool()>& is_canceled,
                                                                                         const DolphinProgress* progress);

}  // namespace vestral::models::dolphin
