#include "arch/architecture_descriptor.h"

namespace vestral::arch {

std::string_view orchestration_shape_name(OrchestrationShape shape) {
    switch (shape) {
        case OrchestrationShape::LlmDecoder: return "LlmDecoder";
        case OrchestrationShape::Seq2SeqEncoderDecoder: return "Seq2SeqEncoderDecoder";
        case OrchestrationShape::Ctc: return "Ctc";
        case OrchestrationShape::FamilyOwnedGraph: return "FamilyOwnedGraph";
    }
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

}  // namespace vestral::arch
