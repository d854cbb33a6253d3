#pragma once
// The MOSS transcribe-diarize tokenizer carried in a pack's metadata: GPT-2 byte-level BPE with the
// ids the prompt writes (digits for time markers, audio span, ChatML turns). Immutable once loaded.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "decoding/gguf_bpe_tokenizer.h"
#include "execution/native_asr_error.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::moss_td {

inline constexpr std::string_view kMossTdTokenizerLabel = "MOSS-Transcribe-Diarize";

struct MossTdTokenizer {
    decoding::GgufBpeTokenizer bpe;
    std::array<std::uint32_t, 10> digit_token_ids{};
    std::uint32_t audio_start_token_id = 0, audio_end_token_id = 0, audio_pad_token_id = 0;
    std::uint32_t im_start_token_id = 0, im_end_token_id = 0;
};

std::expected<MossTdTokenizer, execution::NativeAsrError> load_moss_td_tokenizer(const ggml_runtime::GgufMetadata& metadata);

// The five special ids are skipped; bytes that are not UTF-8 become U+FFFD.
std::expected<std::string, execution::NativeAsrError> decode_moss_td_token_text(const MossTdTokenizer& tokenizer,
                                                                               std::span<const std::uint32_t> ids);

}  // namespace vestral::models::moss_td
