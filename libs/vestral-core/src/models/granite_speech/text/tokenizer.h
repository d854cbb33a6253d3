#pragma once
// The Granite Speech byte-level BPE vocabulary the pack carries under the tokenizer.ggml.* keys:
// loading, its host-memory quote and measure, and turning generated ids back into text.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "decoding/gguf_bpe_tokenizer.h"
#include "execution/native_asr_error.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::granite_speech {

inline constexpr std::string_view kGraniteTokenizerLabel = "granite-speech";

using GraniteTokenizer = decoding::GgufBpeTokenizer;

struct GraniteTokenizerError {
    enum class Kind : std::uint8_t { Message, Codec };
    Kind kind;
    std::string text;  // a codec failure holds the shared code's display text
    std::string to_string() const;
};

// Failures are unsupported-pack errors.
std::expected<GraniteTokenizer, execution::NativeAsrError> load_granite_tokenizer(const ggml_runtime::GgufMetadata& metadata);
std::expected<std::uint64_t, execution::NativeAsrError> quote_granite_tokenizer(const ggml_runtime::GgufMetadata& metadata);
std::expected<std::uint64_t, std::string> measure_granite_tokenizer_bytes(const GraniteTokenizer& tokenizer);

// Nothing is skipped: special tokens decode to their own text; bytes that are not UTF-8 become U+FFFD.
std::expected<std::string, GraniteTokenizerError> decode_granite_tokens(const GraniteTokenizer& tokenizer, std::span<const std::uint32_t> ids);

}  // namespace vestral::models::granite_speech
