#pragma once
// The Qwen3-ASR executor's serve-batch route: a device request without an adapter hands its
// decode to the Qwen serve batch, where it may share batched decode steps with concurrent
// requests of the same pack; the batch's answers become the route's result or failure.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "models/qwen/prepared_runtime.h"
#include "models/qwen/request_path.h"
#include "models/qwen_decoder/serve_batch/owner.h"

namespace vestral::models::qwen {

inline constexpr std::uint64_t kQwen3AsrServeBatchWidthCap = 8;

using Qwen3AsrServeBatchLanes = qwen_decoder::QwenServeBatchLaneRegistry;

// Whether a request takes the serve batch: a width of two or more, no adapter, not a snapshot,
// an accelerated placement and the native grouped-query lane.
bool qwen3_asr_takes_serve_batch(std::uint64_t max_batch, bool adapter, bool snapshot, ggml_runtime::GraphBackendKind placement);

// The batch's view of the pack: its embedding and tokenizer, and the decoder it builds.
std::shared_ptr<const qwen_decoder::QwenServeBatchPrepared> qwen3_asr_serve_batch_prepared(SharedQwen3AsrHost host,
                                                                                          const ggml_runtime::RuntimeSource& source,
                                                                                          std::uint64_t cpu_threads);

struct Qwen3AsrServeBatchInputs {
    std::shared_ptr<const qwen_decoder::QwenServeBatchPrepared> prepared;
    std::string runtime_identity;
    std::filesystem::path pack_path;
    ggml_runtime::GraphBackendKind placement = ggml_runtime::GraphBackendKind::Gpu;
    std::uint64_t samples = 0;
    ggml_runtime::JobCancelToken control;
    const registry::DecoderStatePlan* plan = nullptr;
};

// The decode request of one encoded window: the ChatML prompt's ids with the encoder rows over
// its audio pads, the greedy settings of the decode policy and the planned positions.
std::expected<qwen_decoder::QwenServeBatchRequest, Qwen3AsrExecutionError> qwen3_asr_serve_batch_request(const Qwen3AsrHostRuntime& host,
                                                                                             const Qwen3AsrServeBatchInputs& inputs,
                                                                                             QwenAudioEncoderOutput encoded,
                                                                                             const registry::TranscriptionOptions& options);

// A full queue, a gone owner and a reply that never came are the caller's to retry (a full queue
// at once); any other failure is the decode's text.
struct Qwen3AsrServeBatchFailure {
    std::string message;
    bool busy = false;
    bool queue_full = false;
};
Qwen3AsrServeBatchFailure map_qwen3_asr_serve_batch_error(const serve_batch::ServeBatchError& error);

std::expected<Qwen3AsrRequestResult, Qwen3AsrServeBatchFailure> run_qwen3_asr_serve_batch(const Qwen3AsrServeBatchLanes& lanes,
                                                                                         qwen_decoder::QwenServeBatchRequest request,
                                                                                         std::uint64_t max_batch);

}  // namespace vestral::models::qwen
