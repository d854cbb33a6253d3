#pragma once
// What one Cohere owner's actor holds for a pack: the prepared host model, the encoder runtime and
// the decoder runtime (built for the first request's resident spans and reused while they hold),
// and one request run on it from samples to decoded text.
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/audio_buffer.h"
#include "ggml_runtime/job_cancel.h"
#include "models/cohere/decode_prompt.h"
#include "models/cohere/decoder_runtime.h"
#include "models/cohere/encoder_runtime.h"
#include "models/cohere/executor_error.h"
#include "models/cohere/greedy_decode.h"
#include "models/cohere/prepared_runtime.h"
#include "packs/runtime_source.h"

namespace vestral::models::cohere {

struct CohereOwnerRuntime {
    ggml_runtime::RuntimeSource source;  // the decoder binds its weights from it when built
    CoherePreparedRuntime prepared;
    std::unique_ptr<CohereEncoderRuntime> encoder;
    std::unique_ptr<CohereDecoderRuntime> decoder;
};

// Reads, checks and builds on the calling thread, which then owns the runtime.
std::expected<CohereOwnerRuntime, CohereExecutorError> build_cohere_owner_runtime(const ggml_runtime::RuntimeSource& source);

struct CohereOwnerRequest {
    audio::AudioBuffer audio;
    CoherePromptRequest prompt;
    bool word_timestamps = false;
    std::optional<std::vector<decoding::BiasPhrase>> phrases;
};

// A request up to its decoder: the prompt, the encoder rows, the token budget and the decoder-state
// plan they give.
struct CohereEncodedRequest {
    std::vector<std::uint32_t> prompt;
    std::uint32_t end_of_text = 0;
    CohereEncoderRows rows;
    std::uint64_t budget = 0;
    CohereDecoderPlan plan;
    float duration_seconds = 0;
};

std::expected<CohereEncodedRequest, CohereExecutorError> encode_cohere_owner_request(CohereOwnerRuntime& runtime, const CohereOwnerRequest& request);

std::expected<CohereDecodeResult, CohereExecutorError> run_cohere_owner_request(CohereOwnerRuntime& runtime, const CohereOwnerRequest& request,
                                                                               const ggml_runtime::JobCancelToken& control);

// The decoder-state plan of one request: the self span its schedule writes within the decoder's
// context, the cross span its encoder frames, each resident at its hard cap.
CohereDecoderPlan cohere_request_plan(const CohereHyperparameters& h, std::uint64_t cache_positions, std::uint64_t frames);

}  // namespace vestral::models::cohere
