#pragma once
// Moonshine's side of the serve batch: the request the executor hands the lane, its decode
// schedule, the batch runtime (a decoder runtime with one sequence per row), and the hooks the
// engine calls to check, seed, prefill, step and finish requests, or to run one alone.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decoding/seq2seq_greedy.h"
#include "ggml_runtime/job_cancel.h"
#include "models/moonshine/greedy_decode.h"
#include "packs/runtime_source.h"
#include "serve_batch/decoder_state.h"
#include "serve_batch/request_head.h"
#include "serve_batch/slot.h"

namespace vestral::models::moonshine {

// What every request of one pack shares: its weights' source, its geometry and its tokenizer.
struct MoonshineServeBatchModel {
    ggml_runtime::RuntimeSource source;
    MoonshineGeometry geometry;
    std::shared_ptr<const MoonshineTokenizer> tokenizer;
};

struct MoonshineServeBatchRequest : serve_batch::Seq2SeqRequestHead {
    std::shared_ptr<const MoonshineServeBatchModel> model;
    std::shared_ptr<const MoonshineEncoderOutput> rows;
    MoonshineDecodeRequest decode;  // the lone path's phrases, and the words' timing
};

using MoonshineSlotState = serve_batch::SlotState<MoonshineServeBatchRequest>;

struct MoonshineServeBatchRuntime {
    std::unique_ptr<MoonshineRuntime> decoder;
    serve_batch::Seq2SeqDecoderState built_state;
};

template <class T>
using MoonshineHookResult = std::expected<T, std::string>;

// The greedy schedule: [bos], max_ctx − 1 tokens (which the plan's self-attention span must be);
// the phrases' token sequences come from the route.
MoonshineHookResult<decoding::Seq2SeqGreedyRequest> plan_moonshine_serve_batch_request(const MoonshineGeometry& geometry, std::uint64_t planned_self_span);

bool serve_batch_requests_compatible(const MoonshineServeBatchRequest& a, const MoonshineServeBatchRequest& b);
MoonshineHookResult<MoonshineSlotState> validate_serve_batch_request(MoonshineServeBatchRequest request);
MoonshineHookResult<MoonshineServeBatchRuntime> build_serve_batch_runtime(const MoonshineServeBatchRequest& request, std::uint64_t width);
// The runtime takes a request whose self-attention span its planes hold.
MoonshineHookResult<void> check_serve_batch_runtime(MoonshineServeBatchRuntime& runtime, const MoonshineServeBatchRequest& request);
MoonshineHookResult<void> seed_serve_batch_row(MoonshineServeBatchRuntime& runtime, std::uint64_t row, const MoonshineServeBatchRequest& request);
// The prompt shared by all rows in one graph; the last prompt token's logits, one row each.
MoonshineHookResult<std::vector<float>> run_serve_batch_prefill(MoonshineServeBatchRuntime& runtime, std::span<const std::uint32_t> prompt);
MoonshineHookResult<std::vector<float>> run_serve_batch_decode_step(MoonshineServeBatchRuntime& runtime, const serve_batch::ServeBatchStepInputs& inputs);
MoonshineHookResult<void> step_serve_batch_slot(MoonshineSlotState& slot, std::vector<float> logits);
MoonshineHookResult<MoonshineGreedyResult> serve_batch_slot_output(MoonshineSlotState slot);
// A lone request greedily on the holder's one-row runtime, built on first use and kept.
MoonshineHookResult<MoonshineGreedyResult> run_serve_batch_single_request(std::optional<MoonshineServeBatchRuntime>& holder,
                                                                          const MoonshineServeBatchRequest& request);

}  // namespace vestral::models::moonshine
