/*
 * Turns a MimoExecutorError into one line of text by picking a prefix for the stage that failed
 * and adding the detail stored in the error. Most kinds use text alone, while AudioTooLong prints
 * the duration and RuntimeOwnership also needs role, so whoever creates the error must fill the
 * matching fields.
 */
#include "models/mimo_asr/import/executor_error.h"

#include <fmt/format.h>

namespace vestral::models::mimo_asr {

std::string MimoExecutorError::to_string() const {
    using K = Kind;
    switch (kind) {
        case K::AdapterMismatch: return fmt::format("mimo-asr executor requires adapter '{}', got '{}'", kMimoAdapterId, text);
        case K::MetadataContract: return "mimo-asr runtime metadata contract failed: " + text;
        case K::Tokenizer: return "mimo-asr tokenizer materialization failed: " + text;
        // The duration keeps one decimal and the cap none, so 31.5 seconds reads "31.5s exceeds
        // the 30s".
        case K::AudioTooLong: return fmt::format("mimo-asr audio duration {:.1f}s exceeds the {:.0f}s per-chunk cap", duration, kMimoChunkCapSeconds);
        case K::MelFrontend: return "mimo-asr mel frontend failed: " + text;
        case K::AudioTokenizer: return "mimo-asr audio-tokenizer encoder failed: " + text;
        case K::RvqEncode: return "mimo-asr RVQ encode failed: " + text;
        case K::InputLocal: return "mimo-asr input-local transformer failed: " + text;
        case K::DecodePrompt: return "mimo-asr decode prompt failed: " + text;
        case K::PromptSplice: return "mimo-asr prompt embedding splice failed: " + text;
        case K::DecoderStateCapacity: return "mimo-asr decoder-state capacity contract failed: " + text;
        case K::BackboneDecoder: return "mimo-asr backbone decoder failed: " + text;
        case K::GreedyDecode: return "mimo-asr greedy decode failed: " + text;
        // Leaves the switch for the shared return below, which also gives the function a result on
        // every path.
        case K::RuntimeOwnership: break;
    }
    return fmt::format("mimo-asr {} runtime ownership failed: {}", role, text);
}

}  // namespace vestral::models::mimo_asr
