#pragma once
// The host-KV graphs: the whole-prompt prefill that writes every position's keys and values into
// the host cache, and the one-token step that uploads the cached history, attends over it and the
// new position, and reads its new rows straight into the cache.
#include <cstdint>
#include <expected>
#include <span>

#include "models/granite_speech/decoder/decode_session.h"

namespace vestral::models::granite_speech {

// The last position's logits; the cache gets rows 0 .. n_tokens - 1 of every layer.
std::expected<GraniteStepOutput, GraniteDecoderError> granite_session_prefill(ggml_runtime::GgmlGraphRunner& runner,
                                                                             const GraniteDecoderHandles& handles,
                                                                             const GraniteDecoderConfig& config, std::span<const float> embeddings,
                                                                             std::uint64_t n_tokens, GraniteHostKvCache& host_kv);

// `row` is the embedding of the token fed back at the session's position p; on success the cache
// holds row p and the position is p + 1.
std::expected<GraniteStepOutput, GraniteDecoderError> run_granite_host_kv_decode_step(GraniteDecodeSession& session, std::span<const float> row);

}  // namespace vestral::models::granite_speech
