#pragma once
// The decoder's tail as a prepared runtime holds it: the final norm and output matrix as a host
// logits head, and the token embedding left in the pack's mapping; with the retained bytes of
// the head.
#include <cstdint>
#include <expected>
#include <string>

#include "decoding/mapped_token_embedding.h"
#include "models/qwen_decoder/decoder_runtime.h"

namespace vestral::models::qwen_decoder {

struct QwenOutputWeights {
    decoding::MappedTokenEmbedding token_embedding;
    QwenLogitsHead logits_head;
};

// Which step failed: the tail's shape obligations, the head or the embedding, with its own text.
struct QwenDecoderTailError {
    enum class Kind : std::uint8_t { TailContract, LogitsHead, TokenEmbedding };
    Kind kind;
    std::string message;
};
// An obligation failure reads "qwen decoder tail contract failed: ..."; the head's and the
// embedding's failures read as their own texts.
std::string fmt_qwen_decoder_tail_error(const QwenDecoderTailError& error);

// Checks the tail obligations, reads the head (an epsilon that is not finite and positive is the
// head's failure), then maps the embedding.
std::expected<QwenOutputWeights, QwenDecoderTailError> bind_qwen_llm_output_weights(const ggml_runtime::GgufTensorReader& reader,
                                                                                  const QwenDecoderContract& contract, float epsilon);

// The head's vectors as reserved; an overflow names its term.
std::expected<std::uint64_t, std::string> qwen_logits_head_retained_bytes(const QwenLogitsHead& head);

}  // namespace vestral::models::qwen_decoder
