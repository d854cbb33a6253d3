#pragma once
// What the Cohere owners' actors hold for a pack: an encoder owner the pack's host model and its
// encoder runtime, a decoder owner a decoder runtime built for one pair of resident spans (reused
// while they hold); a request is encoded on the one and decoded on the other.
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

struct CohereEncoderOwner {
    std::shared_ptr<const CoherePreparedRuntime> prepared;  // handed on to the decoder owners
    std::unique_ptr<CohereEncoderRuntime> encoder;
};

struct CohereDecoderOwner {
    ggml_runtime::RuntimeSource source;  // the decoder binds its weights from it
    std::shared_ptr<const CoherePreparedRuntime> prepared;
    std::unique_ptr<CohereDecoderRuntime> decoder;
    ggml_runtime::GraphRunnerOptions options;  // what a rebuild builds with
};

// Each builds on the calling thread, which then owns the runtime.
std::expected<CohereEncoderOwner, CohereExecutorError> build_cohere_encoder_owner(std::shared_ptr<const CoherePreparedRuntime> prepared,
                                                                                 const ggml_runtime::RuntimeSource& source);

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

std::expected<CohereEncodedRequest, CohereExecutorError> encode_cohere_owner_request(CohereEncoderOwner& owner, const CohereOwnerRequest& request);

std::expected<CohereDecoderOwner, CohereExecutorError> build_cohere_decoder_owner(
    std::shared_ptr<const CoherePreparedRuntime> prepared, const ggml_runtime::RuntimeSource& source, const CohereDecoderPlan& plan,
    std::uint64_t cross_hidden, const ggml_runtime::GraphRunnerOptions& options = cohere_runner_options_a(ggml_runtime::GraphBackendKind::Cpu, false));
// Adopts the request's plan when the resident spans hold it, else rebuilds the decoder for it.
std::expected<CohereDecodeResult, CohereExecutorError> decode_cohere_owner_request(CohereDecoderOwner& owner, const CohereEncodedRequest& encoded,
                                                                                  const CohereOwnerRequest& request,
                                                                                  const ggml_runtime::JobCancelToken& control);

// The decoder-state plan of one request: the self span its schedule writes within the decoder's
// context, the cross span its encoder frames, each resident at its hard cap.
CohereDecoderPlan cohere_request_plan(const CohereHyperparameters& h, std::uint64_t cache_positions, std::uint64_t frames);

}  // namespace vestral::models::cohere
