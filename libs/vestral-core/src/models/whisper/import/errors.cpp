/*
 * Renders the executor, binding and graph errors as text and converts the decoder's two error
 * types into the executor's one. A decoder failure first becomes a WhisperExecutorError, through a
 * conversion that keeps its details as message text, and may then gain prelude and encoder
 * context. Each to_string switches over the kind, and that kind decides which of the error's
 * fields are read. Callers that build an error must therefore fill the fields its kind prints.
 */
#include "models/whisper/import/errors.h"

#include <fmt/format.h>

#include "packs/gguf_tensor_index.h"

namespace vestral::models::whisper {

using EK = WhisperExecutorError::Kind;

// `first` and `second` change meaning with the kind: AdapterMismatch prints them as expected and
// actual adapter, InvalidMetadata as key and reason. Kinds that print only `a` ignore whatever
// `second` holds.
std::string WhisperExecutorError::to_string() const {
    const std::string& a = first;
    const std::string& b = second;
    // Every enumerator has a case and there is no default, so a compiler with switch warnings on
    // can point out a new kind that lacks its text. The return after the switch serves values
    // outside the enumeration.
    switch (kind) {
        case EK::AdapterMismatch: return fmt::format("whisper ggml executor requires adapter '{}', got '{}'", a, b);
        case EK::MissingMetadataKey: return fmt::format("whisper ggml executor missing required GGUF metadata key '{}'", a);
        case EK::InvalidMetadata: return fmt::format("whisper ggml executor metadata '{}' is invalid: {}", a, b);
        case EK::MelInputSeam: return fmt::format("whisper ggml executor mel/input preparation seam failed: {}", a);
        case EK::MelFeatures: return fmt::format("whisper ggml executor mel feature extraction failed: {}", a);
        case EK::TensorMaterialization: return fmt::format("whisper ggml executor tensor materialization failed: {}", a);
        case EK::MissingTensor: return fmt::format("whisper ggml executor missing required GGUF tensor '{}'", a);
        case EK::TensorBindingValidation: return fmt::format("whisper ggml executor tensor '{}' failed binding validation: {}", a, b);
        case EK::PreludePrimitiveUnsupported: return fmt::format("whisper ggml executor encoder prelude primitive '{}' is unsupported: {}", a, b);
        case EK::PreludeExecution: return fmt::format("whisper ggml executor encoder prelude graph execution failed: {}", a);
        case EK::EncoderBindingSeamUnsupported: return fmt::format("whisper ggml executor encoder graph binding seam is unsupported: {}", a);
        case EK::EncoderPrimitiveUnsupported: return fmt::format("whisper ggml executor encoder graph primitive '{}' is unsupported: {}", a, b);
        case EK::EncoderExecution: return fmt::format("whisper ggml executor encoder graph execution failed: {}", a);
        case EK::TokenizerMissing: return fmt::format("whisper ggml executor tokenizer is missing: {}", a);
        case EK::RequestOptionUnsupported: return fmt::format("whisper ggml executor cannot honor request option '{}': {}", a, b);
        case EK::DecoderWeightsMissing: return fmt::format("whisper ggml executor decoder weights are missing: {}", a);
        case EK::DecoderGraphUnsupported: return fmt::format("whisper ggml executor decoder graph is unsupported: {}", a);
        case EK::DecoderExecution: return fmt::format("whisper ggml executor decoder graph execution failed: {}", a);
        // The one kind that prints a number and neither string, so token_count has to be set after
        // of(), which leaves it at 0.
        case EK::DecoderTokenBudget: return fmt::format("whisper ggml executor decoder loop reached max_generated_tokens={} before EOT", token_count);
        case EK::DecoderTokenDecode: return fmt::format("whisper ggml executor decoder token->text decode failed: {}", a);
        // The role sits inside the sentence: "decoder" gives "whisper ggml executor decoder
        // runtime ownership failed: ...".
        case EK::RuntimeOwnership: return fmt::format("whisper ggml executor {} runtime ownership failed: {}", a, b);
        // Passes the message on with no prefix, for text that is already complete.
        case EK::Transparent: return a;
    }
    return a;
}

std::string WhisperDecoderBindingError::to_string() const {
    switch (kind) {
        case Kind::InputShapeInvalid: return fmt::format("whisper decoder graph input shape is invalid: {}", message);
        case Kind::LayerCountMismatch:
            return fmt::format("whisper decoder graph binding layer count mismatch: metadata={}, binding={}", metadata_count, binding_count);
        // metadata_count holds the index of the missing layer here, not a count.
        case Kind::MissingLayer: return fmt::format("whisper decoder graph binding is missing layer {}", metadata_count);
        case Kind::MissingRequiredTensor: return fmt::format("whisper decoder graph is missing required tensor '{}' at {}", tensor, location);
        case Kind::InvalidTensorShape:
            // The only binding error that prints the dims; `tensor` is the name found and `role`
            // the place it was meant to fill.
            return fmt::format("whisper decoder graph tensor '{}' for '{}' at {} has invalid shape {}: {}", tensor, role, location,
                               ggml_runtime::format_dims(shape), message);
        case Kind::UnsupportedPrimitive: return fmt::format("whisper decoder graph unsupported primitive '{}': {}", primitive, message);
    }
    return message;
}

std::string WhisperDecoderGraphError::to_string() const {
    switch (kind) {
        case Kind::InputInvalid: return fmt::format("whisper decoder execution input is invalid: {}", message);
        case Kind::MissingTensor: return fmt::format("whisper decoder execution is missing tensor '{}': {}", subject, message);
        case Kind::MaterializationFailed: return fmt::format("whisper decoder graph tensor '{}' materialization failed: {}", subject, message);
        case Kind::UnsupportedPrimitive: return fmt::format("whisper decoder graph unsupported primitive '{}': {}", subject, message);
        case Kind::ExecutionFailed: return fmt::format("whisper decoder graph execution failed: {}", message);
    }
    return message;
}

// Taken by value so that the strings can be moved out. Five of the six kinds become either
// DecoderGraphUnsupported or DecoderWeightsMissing; a bad shape becomes TensorBindingValidation.
WhisperExecutorError decoder_binding_error_to_executor_error(WhisperDecoderBindingError e) {
    using K = WhisperDecoderBindingError::Kind;
    switch (e.kind) {
        // Moves the bare message instead of calling to_string(), because the executor's text adds
        // a prefix of its own.
        case K::InputShapeInvalid: return WhisperExecutorError::of(EK::DecoderGraphUnsupported, std::move(e.message));
        case K::LayerCountMismatch:
            return WhisperExecutorError::of(EK::DecoderGraphUnsupported,
                                            fmt::format("decoder layer count mismatch (metadata={}, binding={})", e.metadata_count, e.binding_count));
        case K::MissingLayer:
            return WhisperExecutorError::of(EK::DecoderGraphUnsupported, fmt::format("decoder binding is missing layer {}", e.metadata_count));
        case K::MissingRequiredTensor:
            return WhisperExecutorError::of(EK::DecoderWeightsMissing, fmt::format("{} missing required tensor '{}'", e.location, e.tensor));
        case K::InvalidTensorShape:
            // The tensor name goes into `first` and the explanation into `second`, as
            // TensorBindingValidation prints two texts.
            return WhisperExecutorError::of(EK::TensorBindingValidation, e.tensor,
                                            fmt::format("{} tensor '{}' failed shape validation: {}", e.location, e.role, e.message));
        case K::UnsupportedPrimitive: return WhisperExecutorError::of(EK::DecoderGraphUnsupported, e.primitive + ": " + e.message);
    }
    return WhisperExecutorError::of(EK::DecoderGraphUnsupported, e.message);
}

WhisperExecutorError decoder_graph_error_to_executor_error(const WhisperDecoderGraphError& e) {
    // The complete graph text is nested, so an ExecutionFailed with message "x" prints as "whisper
    // ggml executor decoder graph execution failed: whisper decoder graph execution failed: x".
    // The kind is DecoderExecution for every graph error; classify_decoder_graph_error gives the
    // finer one.
    WhisperExecutorError out = WhisperExecutorError::of(EK::DecoderExecution, e.to_string());
    // of() leaves the flag false. Without this copy the owner of a poisoned runtime would look
    // reusable to poisons_runtime.
    out.runtime_poisoned = e.runtime_poisoned;
    return out;
}

WhisperExecutorError::Kind classify_decoder_graph_error(const WhisperDecoderGraphError& e) {
    using K = WhisperDecoderGraphError::Kind;
    switch (e.kind) {
        case K::MissingTensor:
        // A tensor that is absent and one that could not be materialised are both reported as
        // missing weights.
        case K::MaterializationFailed: return EK::DecoderWeightsMissing;
        case K::UnsupportedPrimitive: return EK::DecoderGraphUnsupported;
        case K::InputInvalid:
        // These two leave the switch and share the DecoderExecution return below.
        case K::ExecutionFailed: break;
    }
    return EK::DecoderExecution;
}

WhisperExecutorError add_decoder_error_context(WhisperExecutorError e, std::string_view prelude_detail, std::string_view encoder_detail) {
    switch (e.kind) {
        case EK::TokenizerMissing:
        case EK::DecoderWeightsMissing:
        case EK::DecoderGraphUnsupported:
        // With details "p" and "e" and text "m", `first` becomes "p; e; m". Each call adds the
        // prefix again, so apply it once per error. The kind, flags and count stay as they were.
        case EK::DecoderExecution: e.first = fmt::format("{}; {}; {}", prelude_detail, encoder_detail, e.first); break;
        default: break;
    }
    return e;
}

WhisperExecutorError wrap_pinned_actor_error(std::string_view role, const execution::PinnedRuntimeActorError& error) {
    // The actor error is flattened to text here, so code further up can tell the actors apart only
    // by the role in `first`.
    return WhisperExecutorError::of(EK::RuntimeOwnership, std::string(role), error.to_string());
}

}  // namespace vestral::models::whisper
