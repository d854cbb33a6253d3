#pragma once
// The Whisper executor's error and the decoder's two error types, with their fixed texts and
// the conversions that carry decoder and actor failures into the executor error.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "execution/pinned_runtime_actor_error.h"
#include "ggml_runtime/graph_error.h"

namespace vestral::models::whisper {

struct WhisperExecutorError {
    // Declaration order is the variant number.
    enum class Kind : std::uint8_t {
        AdapterMismatch, MissingMetadataKey, InvalidMetadata, MelInputSeam, MelFeatures, TensorMaterialization, MissingTensor,
        TensorBindingValidation, PreludePrimitiveUnsupported, PreludeExecution, EncoderBindingSeamUnsupported,
        EncoderPrimitiveUnsupported, EncoderExecution, TokenizerMissing, RequestOptionUnsupported, DecoderWeightsMissing,
        DecoderGraphUnsupported, DecoderExecution, DecoderTokenBudget, DecoderTokenDecode, RuntimeOwnership, Transparent
    };
    Kind kind;
    // The variant's texts in table order: (expected, actual), (key), (key, message), (name, message),
    // (primitive, message), (option, message), (role, message) or (message).
    std::string first;
    std::string second;
    std::uint64_t token_count = 0;  // DecoderTokenBudget
    bool queue_full = false;        // Transparent
    bool runtime_poisoned = false;  // the owner's runtime can never serve again
    bool request_refused = false;   // the request's hot words or their weight, not the engine, are at fault

    static WhisperExecutorError of(Kind kind, std::string first, std::string second = {}) { return {kind, std::move(first), std::move(second)}; }
    std::string to_string() const;
};

struct WhisperDecoderBindingError {
    enum class Kind : std::uint8_t { InputShapeInvalid, LayerCountMismatch, MissingLayer, MissingRequiredTensor, InvalidTensorShape, UnsupportedPrimitive };
    Kind kind;
    std::string message;   // InputShapeInvalid, UnsupportedPrimitive (with `primitive`), InvalidTensorShape (reason)
    std::uint64_t metadata_count = 0;  // LayerCountMismatch; MissingLayer's index
    std::uint64_t binding_count = 0;
    std::string tensor;     // MissingRequiredTensor, InvalidTensorShape
    std::string location;   // MissingRequiredTensor, InvalidTensorShape
    std::string role;       // InvalidTensorShape
    std::string primitive;  // UnsupportedPrimitive
    std::vector<std::uint64_t> shape;  // InvalidTensorShape

    static WhisperDecoderBindingError input_shape(std::string message) { return {Kind::InputShapeInvalid, std::move(message)}; }
    static WhisperDecoderBindingError layer_count(std::uint64_t metadata, std::uint64_t binding) {
        return {Kind::LayerCountMismatch, {}, metadata, binding};
    }
    static WhisperDecoderBindingError unsupported(std::string primitive, std::string message) {
        WhisperDecoderBindingError e{Kind::UnsupportedPrimitive, std::move(message)};
        e.primitive = std::move(primitive);
        return e;
    }
    std::string to_string() const;
};

struct WhisperDecoderGraphError {
    enum class Kind : std::uint8_t { InputInvalid, MissingTensor, MaterializationFailed, UnsupportedPrimitive, ExecutionFailed };
    Kind kind;
    std::string message;  // the reason for MissingTensor and MaterializationFailed
    std::string subject;  // tensor name or primitive
    bool runtime_poisoned = false;
    std::string to_string() const;
};

// A lost device or a poisoned backend, scheduler or session behind the error: the owner that ran
// the job is retired rather than lent again.
inline bool poisons_runtime(const WhisperExecutorError& error) { return error.runtime_poisoned; }
inline bool poisons_runtime(const WhisperDecoderGraphError& error) { return error.runtime_poisoned; }

// The error made from a graph-layer failure keeps that failure's poisoning of the runtime.
template <class Error>
Error caused_by(Error error, const ggml_runtime::GgmlCpuGraphError& cause) {
    error.runtime_poisoned = error.runtime_poisoned || ggml_runtime::poisons_runtime(cause);
    return error;
}

inline std::unexpected<WhisperExecutorError> executor_failure(WhisperExecutorError::Kind kind, std::string first, std::string second = {}) {
    return std::unexpected(WhisperExecutorError::of(kind, std::move(first), std::move(second)));
}
inline std::unexpected<WhisperExecutorError> executor_failure(WhisperExecutorError::Kind kind, std::string message,
                                                              const ggml_runtime::GgmlCpuGraphError& cause) {
    return std::unexpected(caused_by(WhisperExecutorError::of(kind, std::move(message)), cause));
}

inline std::unexpected<WhisperDecoderGraphError> decoder_input_invalid(std::string message) {
    return std::unexpected(WhisperDecoderGraphError{WhisperDecoderGraphError::Kind::InputInvalid, std::move(message), {}});
}
inline std::unexpected<WhisperDecoderGraphError> decoder_execution_failed(std::string message) {
    return std::unexpected(WhisperDecoderGraphError{WhisperDecoderGraphError::Kind::ExecutionFailed, std::move(message), {}});
}
inline std::unexpected<WhisperDecoderGraphError> decoder_execution_failed(std::string message, const ggml_runtime::GgmlCpuGraphError& cause) {
    return std::unexpected(caused_by(WhisperDecoderGraphError{WhisperDecoderGraphError::Kind::ExecutionFailed, std::move(message), {}}, cause));
}

WhisperExecutorError decoder_binding_error_to_executor_error(WhisperDecoderBindingError error);
WhisperExecutorError decoder_graph_error_to_executor_error(const WhisperDecoderGraphError& error);
// The kind a decoder graph error takes once wrapped in a runner text.
WhisperExecutorError::Kind classify_decoder_graph_error(const WhisperDecoderGraphError& error);
// "{prelude}; {encoder}; {message}" for the tokenizer and decoder kinds; other errors unchanged.
WhisperExecutorError add_decoder_error_context(WhisperExecutorError error, std::string_view prelude_detail, std::string_view encoder_detail);

// Role: "encoder", "decoder", "unified-runtime", "encoder_prelude" or "unified-prelude".
WhisperExecutorError wrap_pinned_actor_error(std::string_view role, const execution::PinnedRuntimeActorError& error);

}  // namespace vestral::models::whisper
