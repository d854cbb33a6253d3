#pragma once
// Cohere's side of the serve batch: the request the executor hands the lane, the batch runtime (a
// decoder runtime with one sequence slot per row), and the hooks the engine calls to check, seed,
// prefill, step and finish requests, or to run one alone on a one-slot runtime.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decoding/seq2seq_greedy.h"
#include "ggml_runtime/job_cancel.h"
#include "models/cohere/decoder_runtime.h"
#include "models/cohere/encoder_graph.h"
#include "models/cohere/greedy_decode.h"
#include "models/cohere/prepared_runtime.h"
#include "serve_batch/decoder_state.h"
#include "serve_batch/request_head.h"
#include "serve_batch/serve_batch_error.h"
#include "serve_batch/slot.h"

namespace vestral::models::cohere {

// What every request of one pack shares: its weights' source and its host model.
struct CohereServeBatchModel {
    ggml_runtime::RuntimeSource source;
    std::shared_ptr<const CoherePreparedRuntime> prepared;
};

struct CohereServeBatchRequest : serve_batch::Seq2SeqRequestHead {
    std::shared_ptr<const CohereServeBatchModel> model;
    std::shared_ptr<const CohereEncoderRows> rows;
    bool word_timestamps = false;
    float duration_seconds = 0;
};

using CohereSlotState = serve_batch::SlotState<CohereServeBatchRequest>;

struct CohereServeBatchRuntime {
    std::unique_ptr<CohereDecoderRuntime> decoder;
    serve_batch::Seq2SeqDecoderState built_state;
};

// A hook's failure is the engine's decode failure, marked when it poisoned the runtime (the engine
// then ends the lane), or the refusal of a runtime the batch cannot step.
template <class T>
using CohereHookResult = std::expected<T, serve_batch::ServeBatchError>;

bool serve_batch_requests_compatible(const CohereServeBatchRequest& a, const CohereServeBatchRequest& b);
CohereHookResult<CohereSlotState> validate_serve_batch_request(CohereServeBatchRequest request);
// The batch steps every slot through the reusable graph and picks tokens from the full logits.
CohereHookResult<void> check_cohere_serve_batch_topology(const CohereDecoderRuntime& runtime);
CohereHookResult<CohereServeBatchRuntime> build_serve_batch_runtime(const CohereServeBatchRequest& request, std::uint64_t width);
// The runtime takes a request's decoder state when its resident spans hold it.
CohereHookResult<void> check_serve_batch_runtime(CohereServeBatchRuntime& runtime, const CohereServeBatchRequest& request);
// The row's cross cache from the request's encoder rows.
CohereHookResult<std::vector<float>> run_serve_batch_prefill(CohereServeBatchRuntime& runtime, std::span<const std::uint32_t> prompt);
CohereHookResult<std::vector<float>> run_serve_batch_decode_step(CohereServeBatchRuntime& runtime, const serve_batch::ServeBatchStepInputs& inputs);
CohereHookResult<void> seed_serve_batch_row(CohereServeBatchRuntime& runtime, std::uint64_t row, const CohereServeBatchRequest& request);
CohereHookResult<void> step_serve_batch_slot(CohereSlotState& slot, std::vector<float> logits);
CohereHookResult<CohereDecodeResult> serve_batch_slot_output(CohereSlotState slot);
// A lone request greedily on the holder's one-slot runtime, built on first use and kept.
CohereHookResult<CohereDecodeResult> run_serve_batch_single_request(std::optional<CohereServeBatchRuntime>& holder,
                                                                    const CohereServeBatchRequest& request);

}  // namespace vestral::models::cohere
