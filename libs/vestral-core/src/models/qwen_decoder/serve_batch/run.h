#pragma once
// One run of the Qwen serve batch over a gathered set of jobs: every job seated in a row, the
// owner's decoder built once, the new rows prefilled, then cycles of refill, widening, token
// budget, shrinking, one batched decode step over every row and a greedy pick per live row, until
// no row is live. Every job it seats is answered; the jobs it took but could not seat come back.
// `decode_cycle_observer`, when set, is told as each decode cycle starts and ends.
#include <cstdint>
#include <vector>

#include "models/qwen_decoder/serve_batch/batch_types.h"

namespace vestral::models::qwen_decoder {

QwenServeBatchDeferred run_qwen_serve_batch(QwenServeBatchState& state, std::vector<QwenServeBatchJob> jobs, QwenServeBatchReceiver& receiver,
                                            std::uint64_t width, bool trace, const std::function<void(bool started)>& decode_cycle_observer = {});

}  // namespace vestral::models::qwen_decoder
