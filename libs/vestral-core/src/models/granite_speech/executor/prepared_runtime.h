#pragma once
// Everything a Granite Speech owner keeps on its actor between requests: the pack's decoder
// record, its tokenizer, the token embedding left in the pack's mapping, the conformer encoder
// with the Q-Former projector, and the decoder session.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "decoding/mapped_token_embedding.h"
#include "host_memory/host_state_quote.h"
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

// Host bytes a runtime keeps besides the pack's mapped weights: the tokenizer, the token embedding's
// record (or its f32 copy), the encoder's handles, the projector's queries and the decoder's layer
// handles; the peak is the largest of those while each part is built.
std::expected<host_memory::HostStateQuote, std::string> quote_granite_speech_runtime(const ggml_runtime::RuntimeSource& source);
// The retained sum of those parts; the error is the overflow's text.
std::expected<std::uint64_t, std::string> quote_granite_prepared_retained(std::uint64_t tokenizer, std::uint64_t embedding, std::uint64_t encoder,
                                                                          std::uint64_t projector, std::uint64_t decoder_handles);

}  // namespace vestral::models::granite_speech
