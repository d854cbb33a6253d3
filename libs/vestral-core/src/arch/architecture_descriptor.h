#pragma once
// The fields of a builtin architecture descriptor that identifier look-ups, pack matching and
// table validation read. Descriptors are static: texts and lists point at static storage.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "arch/architecture_ids.h"

namespace vestral::arch {

enum class OrchestrationShape : uint8_t { LlmDecoder, Seq2SeqEncoderDecoder, Ctc, FamilyOwnedGraph };
std::string_view orchestration_shape_name(OrchestrationShape shape);

enum class BlockKind : uint8_t {
    TransformerEncoderLayer, ConformerBlock, Wav2Vec2PostNormEncoderLayer, SanMFsmnEncoderLayer,
    Seq2SeqDecoderLayer, LlmDecoderLayer,
};
std::string_view block_kind_name(BlockKind kind);

struct BlockStack {
    std::string_view layer_count_hparam;
    std::string_view tensor_scope;
    BlockKind block_kind;
};

struct LanguagePolicy {
    enum class Kind : uint8_t { PackVocabulary, AutoDetectOnly, Prompt, Selectable, FixedMonolingual, FixedMultilingual };
    Kind kind = Kind::Selectable;
    // AutoDetectOnly: the refusal message; Prompt: the default language; FixedMonolingual: the language.
    std::string_view text;
    std::span<const std::string_view> languages;  // FixedMultilingual only
};

struct PhraseBiasSupport {
    enum class Kind : uint8_t { Unsupported, Shared, ContextModule };
    Kind kind = Kind::Unsupported;
    std::string_view required_tensor;  // ContextModule only
};

struct ScopedSlice {
    float first_seconds = 0;
    float second_seconds = 0;
};

struct BuiltinArchitectureDescriptor {
    std::string_view model_architecture;
    std::string_view model_family;
    std::string_view adapter_id;
    std::string_view module_slug;
    std::span<const std::string_view> recognized_languages;
    LanguagePolicy language_policy;
    PhraseBiasSupport phrase_bias;
    std::array<uint8_t, 8> capability_flags{};
    std::array<uint8_t, 5> executor_capability_bytes{};
    PartialGranularity partial_granularity = PartialGranularity::RevisableSnapshot;
    std::string_view audio_frontend_id;
    std::string_view tokenizer_id;
    std::string_view decode_policy_id;
    std::span<const std::string_view> hparam_schema;
    OrchestrationShape orchestration_shape = OrchestrationShape::FamilyOwnedGraph;
    std::optional<BlockStack> encoder_stack;
    std::optional<BlockStack> decoder_stack;
    std::optional<float> invocation_max_seconds;
    std::optional<ScopedSlice> scoped_slice;
    std::optional<float> max_safe_chunk_seconds;  // set when the attention span is a bounded chunk length
    std::string_view quantization_architecture;
};

}  // namespace vestral::arch
