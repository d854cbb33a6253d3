#pragma once
// The pack's byte-level BPE tokenizer with the four ids the prompt and the decode need: the
// speech placeholder, the ChatML turn marks and the end of text, every one inside the vocabulary.
#include <cstdint>
#include <expected>

#include "decoding/gguf_bpe_tokenizer.h"
#include "execution/native_asr_error.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::firered_llm {

struct FireRedLlmTokenizer {
    decoding::GgufBpeTokenizer bpe;
    std::uint32_t speech_token_id = 0, chatml_im_start_token_id = 0, chatml_im_end_token_id = 0, endoftext_token_id = 0;
};

std::expected<FireRedLlmTokenizer, execution::NativeAsrError> materialize_firered_llm_tokenizer(const ggml_runtime::GgufMetadata& metadata);

// The text of generated ids without the speech placeholder, the turn marks and the end of text.
std::expected<std::string, execution::NativeAsrError> detokenize_firered_llm(const FireRedLlmTokenizer& tokenizer, std::span<const std::uint32_t> ids);

}  // namespace vestral::models::firered_llm
