#pragma once
// The MiMo-ASR text side: the pack's byte-level BPE tokenizer with its eight special ids, the chat
// prompt with one placeholder per audio group, token text and the transcript clean-up.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoding/gguf_bpe_tokenizer.h"
#include "models/mimo_asr/import/pack_metadata.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::mimo_asr {

struct MimoTokenizer {
    decoding::GgufBpeTokenizer bpe;
    MimoSpecialTokenIds special;
};

// Failures are the display text of the native error they stand for.
std::expected<MimoTokenizer, std::string> build_mimo_tokenizer(const ggml_runtime::GgufMetadata& metadata, const MimoSpecialTokenIds& special);
// The pack check's tokenizer proof: the same build, its failure text or nothing.
std::optional<std::string> prove_mimo_tokenizer(const ggml_runtime::GgufMetadata& metadata, const MimoSpecialTokenIds& special);
std::expected<std::uint64_t, std::string> quote_mimo_tokenizer(const ggml_runtime::GgufMetadata& metadata);

struct MimoDecodePrompt {
    std::vector<std::uint32_t> ids;
    std::uint64_t audio_start = 0;  // index of the first placeholder
    std::uint64_t audio_count = 0;
};

// The failure is the prompt error's display text.
std::expected<MimoDecodePrompt, std::string> build_mimo_decode_prompt(const MimoTokenizer& tokenizer, std::uint64_t groups);

// The eight special ids are skipped.
std::expected<std::string, std::string> decode_mimo_token_text(const MimoTokenizer& tokenizer, std::span<const std::uint32_t> ids);

// Without the language tags, trimmed.
std::string clean_mimo_transcript_text(std::string_view text);

}  // namespace vestral::models::mimo_asr
