#pragma once
// Whisper's side of the serve batch: the request the executor hands the lane, the batch runtime
// (a persistent decoder with one sequence per row), and the hooks the engine calls to batch,
// seed, prefill, step and finish requests, or to run one alone on a width-one runtime.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "ggml_runtime/job_cancel.h"
#include "models/whisper/decoder/persistent_decoder.h"
#include "serve_batch/decoder_state.h"
#include "serve_batch/slot.h"

namespace vestral::models::whisper {

struct WhisperServeBatchRequest {
    // The prepared runtime's cache key: identity, "whisper:<backend class>", adapter text.
    std::string runtime_identity;
    std::string runtime_label;
    std::string adapter_tag = "adapter=none";
    std::filesystem::path pack_path;
    // The decoder's runner for the request's placement; its backend class and scheduler switch
    // are two of the execution switches, the device class the third.
    ggml_runtime::GraphRunnerOptions runner_options;
    bool gpu_class = false;
    decoding::Seq2SeqGreedyRequest greedy;
    ggml_runtime::JobCancelToken control;
    std::shared_ptr<const MaterializedWhisperRuntime> model;
    WhisperDecoderDims dims;
    serve_batch::Seq2SeqDecoderState state;
    std::uint64_t semantic_context = 0;  // the decoder's max_target_positions
    std::shared_ptr<const std::vector<float>> encoder_output;  // frames rows of encoder_width values
    std::uint64_t encoder_frames = 0;
    std::uint64_t encoder_width = 0;
    bool word_timestamps = false;
    float duration_seconds = 0;
    std::optional<std::vector<std::uint32_t>> context_tokens;
    // A multilingual pack and no language named: the prompt holds a stand-in language token after
    // the start of transcript, and seeding the row puts the detected one there.
    bool detect_language = false;
    std::optional<std::string> language;  // the detected language, once the row is seeded
};

struct WhisperSlotOutput {
    std::string text;  // empty for silence
    std::vector<config::Segment> segments;  // none, or one spanning the audio with its words
    std::vector<std::uint32_t> tokens;  // the generated ids, without the prompt and end of text
    std::optional<std::vector<std::uint32_t>> context_tokens;
    std::optional<std::vector<std::uint32_t>> unused;  // always absent for Whisper
    serve_batch::SlotFinishReason finish = serve_batch::SlotFinishReason::EndOfText;
    std::optional<std::string> language;  // the detected language, when the request asked for detection
};

using WhisperSlotState = serve_batch::SlotState<WhisperServeBatchRequest>;

// Built for one width and one decoder state; its decoder, kept step graph and next position
// persist across requests.
struct WhisperServeBatchRuntime {
    WhisperPersistentDecoder decoder;
    serve_batch::Seq2SeqDecoderState built_state;
    std::uint64_t next_position = 0;  // tokens the single-request path has written
    // Each row's prompt as its seeding left it; rows of one batch differ at most in the language.
    std::vector<std::vector<std::uint32_t>> row_prompts;
    // Rows seeded since the last prefill: the only ones whose logits it computes.
    std::vector<std::uint64_t> fresh_rows;
};

// A hook's failure: the message of the engine's decode-failed error, and whether the decoder it
// came from is poisoned (the engine then ends the lane).
struct WhisperHookError {
    std::string message;
    bool runtime_poisoned = false;
};
template <class T>
using WhisperHookResult = std::expected<T, WhisperHookError>;

bool serve_batch_requests_compatible(const WhisperServeBatchRequest& a, const WhisperServeBatchRequest& b);

WhisperHookResult<WhisperServeBatchRuntime> build_serve_batch_runtime(const WhisperServeBatchRequest& request,
                                                                      std::uint64_t width);
// The runtime serves only requests of the decoder state it was built for.
WhisperHookResult<void> check_serve_batch_runtime(const WhisperServeBatchRuntime& runtime,
                                                  const WhisperServeBatchRequest& request);
// Detects the row's language first when the request asks for it and has none yet.
WhisperHookResult<void> seed_serve_batch_row(WhisperServeBatchRuntime& runtime, std::uint64_t row,
                                             WhisperServeBatchRequest& request);
WhisperHookResult<WhisperSlotState> validate_serve_batch_request(WhisperServeBatchRequest request);
WhisperHookResult<void> step_serve_batch_slot(WhisperSlotState& slot, std::vector<float> logits);
WhisperHookResult<std::vector<float>> decode_whisper_serve_batch_token(WhisperServeBatchRuntime& runtime, std::uint32_t token,
                                                                       std::uint64_t position);
WhisperHookResult<std::vector<float>> run_serve_batch_prefill(WhisperServeBatchRuntime& runtime,
                                                              std::span<const std::uint32_t> prompt);
WhisperHookResult<std::vector<float>> run_serve_batch_decode_step(WhisperServeBatchRuntime& runtime,
                                                                  const serve_batch::ServeBatchStepInputs& inputs);
WhisperHookResult<WhisperSlotOutput> serve_batch_slot_output(WhisperSlotState slot);
// A lone request on the holder's width-one runtime, built on first use and kept.
WhisperHookResult<WhisperSlotOutput> run_serve_batch_single_request(std::optional<WhisperServeBatchRuntime>& holder,
                                                                    const WhisperServeBatchRequest& request);

}  // namespace vestral::models::whisper
