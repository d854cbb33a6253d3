/*
 * Supplies two ready-made architecture descriptors, one encoder-decoder and one CTC, for tests
 * that need a small table. Each call returns a fresh object, so a test can alter its own copy, for
 * example to give it another adapter_id, without affecting others. The language and schema lists
 * are shared constants.
 */
#pragma once
// Small constructed descriptor tables; the real rows belong to the registry.
#include "arch/architecture_descriptor.h"

namespace vestral::arch::fixtures {

// These arrays have static storage, so a descriptor that merely refers to them stays valid after
// the building function returns.
inline constexpr std::string_view kLanguages[] = {"de", "en", "fr"};
// The first two keys are also the ones named in the encoder and decoder BlockStack below; rename
// them together.
inline constexpr std::string_view kSeq2SeqSchema[] = {"w.encoder.layers", "w.decoder.layers", "w.n_mels"};
inline constexpr std::string_view kCtcSchema[] = {"c.layers", "c.vocab"};

// The identity strings must agree with the metadata the selection tests build, or an exact match
// no longer succeeds.
inline BuiltinArchitectureDescriptor seq2seq_descriptor() {
    BuiltinArchitectureDescriptor d;
    d.model_architecture = "whisper-encoder-decoder";
    d.model_family = "whisper";
    d.adapter_id = "ggml-family-whisper-runtime-v1";
    d.module_slug = "whisper";
    d.recognized_languages = kLanguages;
    d.audio_frontend_id = "whisper.logmel.16khz.mono.v0";
    d.tokenizer_id = "whisper.hf-bpe.v1";
    d.decode_policy.id = "whisper.greedy.v1";
    d.hparam_schema = kSeq2SeqSchema;
    d.orchestration_shape = OrchestrationShape::Seq2SeqEncoderDecoder;
    d.encoder_stack = BlockStack{"w.encoder.layers", "encoder.blocks", BlockKind::ConformerBlock};
    d.decoder_stack = BlockStack{"w.decoder.layers", "decoder.blocks", BlockKind::Seq2SeqDecoderLayer};
    // Must follow the assignment of model_architecture, since it takes the value held at this
    // moment.
    d.quantization_floor.quantization_architecture = d.model_architecture;
    d.capability_b3 = 3;
    d.capability_b4 = 4;
    return d;
}

// Sets no decoder stack and no capability values, so those keep the defaults of the descriptor
// type.
inline BuiltinArchitectureDescriptor ctc_descriptor() {
    BuiltinArchitectureDescriptor d;
    d.model_architecture = "wav2vec2-ctc";
    d.model_family = "wav2vec2-ctc";
    d.adapter_id = "ggml-family-wav2vec2-ctc-runtime-v1";
    d.module_slug = "wav2vec2_ctc";
    d.recognized_languages = kLanguages;
    d.audio_frontend_id = "wav2vec2-ctc.raw-waveform.16khz.mono.v0";
    d.tokenizer_id = "wav2vec2-ctc.char.v0";
    d.decode_policy.id = "wav2vec2-ctc.ctc-greedy.v0";
    d.hparam_schema = kCtcSchema;
    d.orchestration_shape = OrchestrationShape::Ctc;
    d.encoder_stack = BlockStack{"c.layers", "encoder.layers", BlockKind::Wav2Vec2PostNormEncoderLayer};
    d.quantization_floor.quantization_architecture = d.model_architecture;
    return d;
}

}  // namespace vestral::arch::fixtures
