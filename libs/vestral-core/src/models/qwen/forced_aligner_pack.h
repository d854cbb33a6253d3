#pragma once
// Whether a pack is a Qwen3 forced-aligner pack the system accepts: its twenty-one configuration
// values, its tokenizer tables, the 8-bit floor on the audio encoder, token embedding and
// timestamp head, and the one Q4_K variant (":q4_k") with the importer's per-matrix types; the
// failures of an alignment run (forced_aligner_runtime.h) keep their texts here too.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "models/qwen/tokenizer.h"
#include "models/qwen_decoder/layer_plan.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "registry/prefill_embeddings.h"

namespace vestral::models::qwen {

struct ForcedAlignerConfig {
    std::uint32_t sample_rate_hz = 0;
    std::uint64_t n_mels = 0, n_fft = 0, win_length = 0, hop_length = 0, audio_n_layers = 0, audio_d_model = 0, audio_n_heads = 0,
                  llm_n_layers = 0, llm_d_model = 0, llm_n_heads = 0, llm_n_kv_heads = 0, llm_head_dim = 0, embed_vocab_size = 0,
                  classify_num = 0, max_positions = 0;
    std::uint32_t audio_start_token_id = 0, audio_end_token_id = 0, audio_pad_token_id = 0, timestamp_token_id = 0,
                  timestamp_segment_time_ms = 0;
};

// Why an aligner's text could not become words and timestamps.
struct ForcedAlignerTextError {
    struct UnsupportedLanguage { std::string language; };
    struct JapaneseOrKorean {};
    struct EmptyTimestamps {};
    std::variant<UnsupportedLanguage, JapaneseOrKorean, EmptyTimestamps> kind;
    std::string to_string() const;
};

// The pack checks use the two metadata kinds; the others name the stages of an alignment run,
// each around its cause's own text.
struct ForcedAlignerError {
    struct MissingMetadata { std::string key; };
    struct InvalidMetadata { std::string key, message; };
    struct Tokenizer { std::string message; };
    struct TextProcessing { ForcedAlignerTextError error; };
    struct MelFrontend { std::string message; };
    struct AudioEncoder { std::string message; };
    struct TokenEmbedding { std::string message; };
    struct PromptEmbedding { std::string message; };
    struct PrefillInput { registry::PrefillEmbeddingError error; };
    struct DecoderGraph { std::string message; };
    struct LogitsHead { std::string message; };
    struct TimestampPositions { std::uint64_t expected = 0, words = 0, found = 0; };
    struct TimestampBatchOverflow {};
    struct TensorRead { std::string message; };
    struct LayerProjection { qwen_decoder::QwenLlmTensorError error; };
    struct Admission { std::string message; };
    struct EmptyTranscript {};
    struct TimestampGrid {
        double audio_seconds = 0, grid_seconds = 0;
        std::uint64_t classes = 0;
        std::uint32_t segment_ms = 0;
    };
    struct PromptTooLong { std::uint64_t tokens = 0, context = 0; };
    std::variant<MissingMetadata, InvalidMetadata, Tokenizer, TextProcessing, MelFrontend, AudioEncoder, TokenEmbedding, PromptEmbedding,
                 PrefillInput, DecoderGraph, LogitsHead, TimestampPositions, TimestampBatchOverflow, TensorRead, LayerProjection, Admission,
                 EmptyTranscript, TimestampGrid, PromptTooLong>
        kind;
    std::string to_string() const;
};

// Decoder matrices ("blk.*.weight") 1; everything else 4, held at the 8-bit floor.
std::uint8_t forced_aligner_tensor_class(std::string_view tensor_name);

std::expected<ForcedAlignerConfig, ForcedAlignerError> read_forced_aligner_config(const ggml_runtime::GgufMetadata& metadata);
std::expected<void, ForcedAlignerError> validate_forced_aligner_metadata(const ggml_runtime::GgufMetadata& metadata);
// What a run needs beyond the pack check: every size positive, the audio width split evenly
// over its heads.
std::expected<void, ForcedAlignerError> check_forced_aligner_sizes(const ForcedAlignerConfig& config);
// The first failure's text; none for an accepted pack.
std::optional<std::string> validate_forced_aligner_pack(const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index);

// The pack's GPT-2 tokenizer under the aligner's own keys (it has no end or pad token).
std::expected<Qwen3AsrTokenizer, std::string> load_forced_aligner_tokenizer(const ggml_runtime::GgufMetadata& metadata);

}  // namespace vestral::models::qwen
