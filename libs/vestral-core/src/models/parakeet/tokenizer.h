#pragma once
// The SentencePiece vocabulary of a Parakeet pack (`tokenizer.ggml.tokens`): token texts by id, a
// text-to-lowest-id map for phrase-bias encoding, token text and timed words.
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "models/fastconformer/weights.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::parakeet {

using fastconformer::ParakeetVariant;

struct ParakeetTokenizer {
    std::vector<std::string> tokens;
    std::map<std::string, std::uint32_t, std::less<>> token_ids;  // a repeated text keeps its first id
};

// One emitted token, in encoder frames.
struct ParakeetTdtToken {
    std::uint64_t start_frame = 0;
    std::uint64_t end_frame = 0;
    std::uint32_t token_id = 0;
    float confidence = 0;
};

std::expected<ParakeetTokenizer, std::string> build_parakeet_tokenizer(ParakeetVariant variant, const ggml_runtime::GgufMetadata& metadata);
std::expected<std::uint64_t, std::string> measure_parakeet_tokenizer_bytes(ParakeetVariant variant, const ParakeetTokenizer& tokenizer);

std::expected<std::string, std::string> parakeet_token_text(const ParakeetTokenizer& tokenizer, std::span<const std::uint32_t> ids);
// Frame f of F maps to min(f, F) x duration / F seconds.
std::expected<std::vector<config::WordTimestamp>, std::string> parakeet_timed_words(const ParakeetTokenizer& tokenizer,
                                                                                    std::span<const ParakeetTdtToken> tokens,
                                                                                    float duration_seconds, std::uint64_t frames);

}  // namespace vestral::models::parakeet
