#pragma once
// The builtin architecture descriptor: everything the engine knows about one speech-recognition
// architecture, written once in the static inventory. Texts and lists point at static storage;
// function slots are plain function references that a family fills in its own row (an empty slot
// means the family is not part of this build yet).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "arch/architecture_ids.h"

namespace vestral::registry {
struct BuiltinExecutorPair;
}

namespace vestral::ggml_runtime {
class RuntimeSource;
struct GgufMetadata;
}

namespace vestral::arch {

// 3 is "not composed": the family builds its own graph.
enum class OrchestrationShape : uint8_t { LlmDecoder, Seq2SeqEncoderDecoder, Ctc, FamilyOwnedGraph };
std::string_view orchestration_shape_name(OrchestrationShape shape);

enum class BlockKind : uint8_t {
    TransformerEncoderLayer, ConformerBlock, Wav2Vec2PostNormEncoderLayer, SanMFsmnEncoderLayer,
    Seq2SeqDecoderLayer, LlmDecoderLayer,
};
std::string_view block_kind_name(BlockKind kind);

enum class StageRole : uint8_t { Encoder, Decoder };
std::string_view stage_role_name(StageRole role);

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
std::string_view language_policy_name(LanguagePolicy::Kind kind);

struct DialectVariants {
    enum class Kind : uint8_t { None, Unlisted, Listed };
    Kind kind = Kind::None;
    std::span<const std::string_view> tags;  // Listed only
};

struct PhraseBiasSupport {
    enum class Kind : uint8_t { Unsupported, Shared, ContextModule };
    Kind kind = Kind::Unsupported;
    std::string_view required_tensor;  // ContextModule only
};
std::string_view phrase_bias_name(PhraseBiasSupport::Kind kind);

enum class SharedDecodeDriver : uint8_t { Seq2SeqGreedyV0, CtcGreedyV0 };
std::string_view shared_decode_driver_name(SharedDecodeDriver driver);

struct DecodePolicy {
    enum class Kind : uint8_t { SharedSeq2SeqGreedy, SharedCtcGreedy, Dedicated };
    Kind kind = Kind::SharedSeq2SeqGreedy;
    std::string_view id;  // written as "vestral.decode.policy" into packs
    std::optional<uint32_t> ctc_blank_token_id;                         // SharedCtcGreedy only
    SharedDecodeDriver shared_driver_kind = SharedDecodeDriver::Seq2SeqGreedyV0;  // shared cases only
    std::string_view dedicated_reason;                                  // Dedicated only
};
std::string_view decode_policy_name(DecodePolicy::Kind kind);

enum class DecoderStateTopology : uint8_t {
    None, CausalSelfAttentionKv, EncoderDecoderSelfAndCrossAttentionKv, FamilyDefinedTokenScaledPersistent,
};
std::string_view decoder_state_topology_name(DecoderStateTopology topology);

enum class AdapterBindingStrategy : uint8_t { None, Qwen3AsrLora, MoonshineLora };
std::string_view adapter_binding_strategy_name(AdapterBindingStrategy strategy);

struct ScopedSlice {
    float first_seconds = 0;
    float second_seconds = 0;
    float third_seconds = 0;
};

struct MaxSafeChunk {
    // Bounded carries the span; the two unbounded cases differ in what their readers allow.
    enum class Kind : uint8_t { Bounded, UnboundedFixedWindow, UnboundedLongForm };
    Kind kind = Kind::UnboundedLongForm;
    float seconds = 0;
};

// Tensor name -> role code 0..5; roles 0 and 4 are floor-protected.
using RoleClassifier = uint8_t (*)(std::string_view tensor_name);

struct QuantizationFloor {
    // 0: a role classifier decides; 1: every block-quantized tensor; 2: no tier (with a reason); 3: no contract.
    uint8_t floor_kind = 3;
    std::string_view quantization_architecture;
    RoleClassifier role_classifier = nullptr;
    std::string_view no_tier_reason;  // floor kind 2 only
};

struct PackImport {
    enum class Kind : uint8_t { Core, External };
    Kind kind = Kind::Core;
    std::string_view symbol;       // Core: the importer's name
    void (*anchor)() = nullptr;    // Core: references the importer so that it is linked in
    std::string_view tooling_path;  // External only
};

struct ResidentComponent {
    std::string_view name;
    std::string_view version;
    std::span<const std::string_view> dependencies{};  // components that must be resident first
};

enum class SharedPreparedRuntime : uint8_t { FamilyOwned, CohereTranscribe, Qwen3Asr };

using ExecutorFactory = registry::BuiltinExecutorPair (*)();
// None on success, else the runtime contract error text.
using RuntimeContractCheck = std::optional<std::string> (*)(const ggml_runtime::RuntimeSource& pack);
// The fewest 16 kHz samples one request of a pack with this metadata can be given (what its front
// end needs for its first frame), else why the metadata cannot tell.
using AudioMinimum = std::expected<uint64_t, std::string> (*)(const ggml_runtime::GgufMetadata& metadata);

struct BuiltinArchitectureDescriptor {
    // Identity
    std::string_view model_architecture;
    std::string_view model_family;
    std::string_view adapter_id;
    std::string_view catalog_family_id;
    std::string_view module_slug;
    std::span<const std::string_view> gguf_architecture_names;
    uint64_t inventory_index = 0;
    std::string_view family_label;
    // Languages
    std::span<const std::string_view> recognized_languages;
    LanguagePolicy language_policy;
    DialectVariants dialect_variants;
    // Components
    std::string_view audio_frontend_id;
    std::string_view runtime_tensor_contract_id;
    std::string_view tokenizer_id;
    std::string_view executor_id;
    ExecutorFactory executor_factory = nullptr;  // empty: the registry builds the "unavailable family" executor
    // Decoding
    DecodePolicy decode_policy;
    PhraseBiasSupport phrase_bias;
    // Block composition
    OrchestrationShape orchestration_shape = OrchestrationShape::FamilyOwnedGraph;
    std::optional<BlockStack> encoder_stack;
    std::optional<BlockStack> decoder_stack;
    std::string_view composer_exclusion_reason;  // FamilyOwnedGraph only
    std::span<const std::string_view> hparam_schema;
    // Decoder state and streaming
    DecoderStateTopology decoder_state_topology = DecoderStateTopology::None;
    PartialGranularity partial_granularity = PartialGranularity::RevisableSnapshot;
    AdapterBindingStrategy adapter_binding_strategy = AdapterBindingStrategy::None;
    bool native_graph_lowering = false;
    std::optional<ScopedSlice> scoped_slice;
    std::optional<float> invocation_max_seconds;
    MaxSafeChunk max_safe_chunk_seconds;
    // Quantization floor
    QuantizationFloor quantization_floor;
    // Pack contract and import
    RuntimeContractCheck runtime_contract_check = nullptr;
    AudioMinimum audio_minimum = nullptr;  // none: a single sample
    PackImport pack_import;
    std::optional<std::string_view> reference_dumper_path;
    std::optional<std::string_view> fixture_note;
    std::span<const ResidentComponent> resident_footprint;
    // Prepared runtime and word anchors
    SharedPreparedRuntime shared_prepared_runtime = SharedPreparedRuntime::FamilyOwned;
    uint8_t word_anchor_class = 3;  // 0: the executor produces word timings natively
    // Capability bytes
    std::array<uint8_t, 8> route_flags{};
    uint8_t capability_b1 = 0;
    uint8_t capability_b2 = 0;
    uint8_t capability_b3 = 0;
    uint8_t capability_b4 = 0;
    uint8_t capability_b8 = 0;
    std::array<uint8_t, 8> tail_flags{};
};

// The record handed to executor operations, derived from a descriptor.
struct AdapterRoute {
    PhraseBiasSupport phrase_bias;
    LanguagePolicy language_policy;
    std::array<uint8_t, 8> route_flags{};
    std::string_view adapter_id;
    std::string_view model_family;
    std::string_view model_architecture;
    std::string_view audio_frontend_id;
    std::string_view tokenizer_id;
    std::string_view decode_policy_id;
    bool native_graph_lowering = false;
    uint8_t capability_b3 = 0;
    uint8_t capability_b4 = 0;
    AdapterBindingStrategy adapter_binding_strategy = AdapterBindingStrategy::None;
    uint8_t word_anchor_class = 3;
};

AdapterRoute adapter_route(const BuiltinArchitectureDescriptor& d);

}  // namespace vestral::arch
