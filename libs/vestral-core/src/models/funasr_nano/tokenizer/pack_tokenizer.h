#pragma once
// The byte-level BPE tokenizer a FunASR-Nano pack carries, with its ChatML start and end ids and
// the end-of-text id; every refusal is labelled "Fun-ASR-Nano".
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "decoding/gguf_bpe_tokenizer.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::funasr_nano {

inline constexpr std::string_view kFunasrNanoTokenizerLabel = "Fun-ASR-Nano";

struct FunasrNanoPackTokenizer {
    decoding::GgufBpeTokenizer tokenizer;
    std::uint32_t chatml_im_start_token_id = 0;
    std::uint32_t chatml_im_end_token_id = 0;
    std::uint32_t endoftext_token_id = 0;
};

std::expected<FunasrNanoPackTokenizer, std::string> load_funasr_nano_pack_tokenizer(const ggml_runtime::GgufMetadata& metadata);

}  // namespace vestral::models::funasr_nano
