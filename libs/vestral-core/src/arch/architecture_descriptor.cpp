/*
 * Gives the descriptor enums their printable names and derives the AdapterRoute record from a
 * descriptor. The name functions are independent of each other and return views of string
 * literals, which stay valid for the whole run. Some use a switch or a comparison, others index a
 * table by the enumerator's value, so those tables must follow the declaration order in the
 * header.
 */
#include "arch/architecture_descriptor.h"

namespace vestral::arch {

std::string_view orchestration_shape_name(OrchestrationShape shape) {
    switch (shape) {
        case OrchestrationShape::LlmDecoder: return "LlmDecoder";
        case OrchestrationShape::Seq2SeqEncoderDecoder: return "Seq2SeqEncoderDecoder";
        case OrchestrationShape::Ctc: return "Ctc";
        case OrchestrationShape::FamilyOwnedGraph: return "FamilyOwnedGraph";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "FamilyOwnedGraph";
}

std::string_view block_kind_name(BlockKind kind) {
    switch (kind) {
        case BlockKind::TransformerEncoderLayer: return "TransformerEncoderLayer";
        case BlockKind::ConformerBlock: return "ConformerBlock";
        case BlockKind::Wav2Vec2PostNormEncoderLayer: return "Wav2Vec2PostNormEncoderLayer";
        case BlockKind::SanMFsmnEncoderLayer: return "SanMFsmnEncoderLayer";
        case BlockKind::Seq2SeqDecoderLayer: return "Seq2SeqDecoderLayer";
        case BlockKind::LlmDecoderLayer: return "LlmDecoderLayer";
    }
    return "TransformerEncoderLayer";
}

// Any value other than Encoder reads as "Decoder", so a third role would need its own case.
std::string_view stage_role_name(StageRole role) { return role == StageRole::Encoder ? "Encoder" : "Decoder"; }

std::string_view language_policy_name(LanguagePolicy::Kind kind) {
    // Kept in enumerator order: Prompt has the value 2 and so reads the third entry. A new kind
    // must be added at the same position here.
    static constexpr std::string_view names[] = {"PackVocabulary",   "AutoDetectOnly",   "Prompt",
                                                 "Selectable",       "FixedMonolingual", "FixedMultilingual"};
    // The index is not range-checked, so `kind` must be a declared enumerator.
    return names[static_cast<size_t>(kind)];
}

std::string_view phrase_bias_name(PhraseBiasSupport::Kind kind) {
    static constexpr std::string_view names[] = {"Unsupported", "Shared", "ContextModule"};
    return names[static_cast<size_t>(kind)];
}

std::string_view shared_decode_driver_name(SharedDecodeDriver driver) {
    return driver == SharedDecodeDriver::Seq2SeqGreedyV0 ? "Seq2SeqGreedyV0" : "CtcGreedyV0";
}

std::string_view decode_policy_name(DecodePolicy::Kind kind) {
    static constexpr std::string_view names[] = {"SharedSeq2SeqGreedy", "SharedCtcGreedy", "Dedicated"};
    return names[static_cast<size_t>(kind)];
}

std::string_view decoder_state_topology_name(DecoderStateTopology topology) {
    // Needs one entry per topology; the last enumerator has the value 3 and reads the fourth.
    static constexpr std::string_view names[] = {"None", "CausalSelfAttentionKv", "EncoderDecoderSelfAndCrossAttentionKv",
                                                 "FamilyDefinedTokenScaledPersistent"};
    return names[static_cast<size_t>(topology)];
}

std::string_view adapter_binding_strategy_name(AdapterBindingStrategy strategy) {
    static constexpr std::string_view names[] = {"None", "Qwen3AsrLora", "MoonshineLora"};
    return names[static_cast<size_t>(strategy)];
}

AdapterRoute adapter_route(const BuiltinArchitectureDescriptor& d) {
    // Filled by position, so this list must follow the member order of AdapterRoute. Swapping two
    // neighbours of the same type, such as the family and the architecture, would still compile.
    // Of the decode policy only the id is carried over. Texts are copied as views, so they must
    // outlive the route, as static storage does.
    return AdapterRoute{d.phrase_bias,       d.language_policy, d.route_flags,          d.adapter_id,
                        d.model_family,      d.model_architecture, d.audio_frontend_id, d.tokenizer_id,
                        d.decode_policy.id,  d.native_graph_lowering, d.capability_b3,  d.capability_b4,
                        d.adapter_binding_strategy, d.word_anchor_class};
}

}  // namespace vestral::arch
