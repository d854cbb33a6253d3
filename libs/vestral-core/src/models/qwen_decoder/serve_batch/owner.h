#pragma once
// The Qwen serve batch's owner and lane: the owner gathers compatible jobs from its bounded
// queue and runs them as batches until the queue is disconnected and nothing is deferred (or a
// failure poisoned its decoder); the lane, its entry and its registry are the engine's.
#include <cstdint>
#include <memory>

#include "models/qwen_decoder/serve_batch/batch_types.h"

namespace vestral::models::qwen_decoder {

void run_qwen_serve_batch_owner(QwenServeBatchReceiver receiver, const QwenServeBatchOwnerConfig& config,
                                const std::shared_ptr<serve_batch::ServeBatchLeaseHandoff>& handle);

using QwenServeBatchLane = serve_batch::ServeBatchLane<QwenServeBatchFamily>;
using QwenServeBatchLaneRegistry = serve_batch::LaneRegistry<QwenServeBatchLaneKey, QwenServeBatchLane>;

}  // namespace vestral::models::qwen_decoder
