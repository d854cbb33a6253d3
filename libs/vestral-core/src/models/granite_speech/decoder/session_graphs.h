#pragma once
// The decode session's graphs. Device path, over the resident arena: the seed prefill (token rows
// gathered from the bound embedding, audio rows spliced in on the device, every layer's keys and
// values written into the arena) and the one-token decode graph that is built once per arena and
// re-run with the token, row, position and mask row as its only uploads. Host path: the
// whole-prompt prefill that writes every position's keys and values into the host cache, and the
// one-token step that uploads the cached history, attends over it and the new position, and reads
// its new rows straight into the cache. A step runs at the session's position; its caller moves
// the position on.
#include <cstdint>
#include <expected>
#include <span>

#include "models/granite_speech/decoder/decode_session.h"

namespace vestral::models::granite_speech {

// `audio_rows` has hidden_size values per audio position; the caller has checked the prompt and
// made sure the arena exists.
std::expected<GraniteStepOutput, GraniteDecoderError> run_granite_seed_prefill(GraniteDecodeSession& session, std::span<const std::int32_t> prompt_ids,
                                                                              std::span<const float> audio_rows,
                                                                              std::span<const std::uint64_t> audio_positions);

// One token at the session's position.
std::expected<GraniteStepOutput, GraniteDecoderError> run_granite_reusable_decode_step(GraniteDecodeSession& session, std::uint32_t token);

// The last position's logits; `host_kv` gets rows 0 .. n_tokens - 1 of every layer.
std::expected<GraniteStepOutput, GraniteDecoderError> granite_session_prefill(GraniteDecodeSession& session, std::span<const float> embeddings,
                                                                            std::uint64_t n_tokens, GraniteHostKvCache& host_kv);

// `row` is the embedding of the token fed back at the session's position p; the session's host
// cache gets row p.
std::expected<GraniteStepOutput, GraniteDecoderError> run_granite_host_kv_decode_step(GraniteDecodeSession& session, std::span<const float> row);

}  // namespace vestral::models::granite_speech
