#pragma once
// Everything a Granite Speech owner keeps on its actor between requests: the pack's decoder
// record, its tokenizer, the token embedding left in the pack's mapping, the conformer encoder
// with the Q-Former projector, and the decoder session.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "decoding/mapped_token_embedding.h"
#include "models/granite_speech/decoder/decode_session.h"
#include "models/granite_speech/projector/audio_embeddings.h"
#include "models/granite_speech/text/tokenizer.h"
#include "packs/runtime_source.h"

namespace vestral::models::granite_speech {

struct GraniteSpeechPreparedRuntime {
    GraniteSpeechDecoderMetadata decoder_metadata;
    GraniteTokenizer tokenizer;
    decoding::MappedTokenEmbedding embedding;
    GraniteSpeechAudioEncoder audio;
    std::unique_ptr<GraniteDecodeSession> session;
};

// Failures are the family's request texts.
std::expected<GraniteSpeechPreparedRuntime, std::string> build_granite_speech_runtime(const ggml_runtime::RuntimeSource& source, bool accelerated);

// Host bytes a runtime keeps besides the pack's mapped weights: the tokenizer, the encoder's
// handles and the projector's queries.
std::expected<std::uint64_t, std::string> quote_granite_speech_runtime(const ggml_runtime::RuntimeSource& source);

}  // namespace vestral::models::granite_speech
