#pragma once
// A failed graph-layer operation as an executor error (encoder side) or a decoder graph error:
// refusals of the operation itself name it as the unsupported primitive, every other failure is
// an execution failure "{label} failed: {cause}".
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ggml_runtime/graph_builder.h"
#include "ggml_runtime/graph_error.h"
#include "models/whisper/import/errors.h"

namespace vestral::models::whisper {

// "{lead}: {cause}" as an executor error of `kind`, poisoning the runtime when its cause did.
WhisperExecutorError whisper_cause_error(WhisperExecutorError::Kind kind, std::string_view lead, const ggml_runtime::GgmlCpuGraphError& cause);
inline std::unexpected<WhisperExecutorError> cause_failure(WhisperExecutorError::Kind kind, std::string_view lead,
                                                           const ggml_runtime::GgmlCpuGraphError& cause) {
    return std::unexpected(whisper_cause_error(kind, lead, cause));
}
// A refusal of the encoder's own, before or while its graph is built.
inline std::unexpected<WhisperExecutorError> encoder_failure(std::string message) {
    return executor_failure(WhisperExecutorError::Kind::EncoderExecution, std::move(message));
}
// The decoder's: "{lead}: {cause}" as a decoder execution failure.
std::unexpected<WhisperDecoderGraphError> decoder_cause_failure(std::string_view lead, const ggml_runtime::GgmlCpuGraphError& cause);

WhisperExecutorError whisper_prelude_op_error(const std::string& label, const ggml_runtime::GgmlCpuGraphError& error);
WhisperExecutorError whisper_op_failure_error(const std::string& label, const ggml_runtime::GgmlCpuGraphError& error);
WhisperDecoderGraphError whisper_decoder_op_error(std::string_view label, const ggml_runtime::GgmlCpuGraphError& error);
inline std::unexpected<WhisperDecoderGraphError> decoder_op_failed(std::string_view label, const ggml_runtime::GgmlCpuGraphError& error) {
    return std::unexpected(whisper_decoder_op_error(label, error));
}

// A stage's graph on the builder. A refusal of the stage's own (a missing weight, a bad host value)
// stops the later steps as a failed step does; `status()` holds whichever came first, a failed step
// mapped to the stage's error by `MapOp`.
template <class Error, auto MapOp>
class StageGraphBuild {
public:
    explicit StageGraphBuild(ggml_runtime::RunnerGraph& graph) : builder(graph) {}
    // Goes on with `from`'s graph, and its first failure when it failed.
    explicit StageGraphBuild(const ggml_runtime::GraphBuilder& from) : builder(from.graph()) {
        if (auto ok = from.status(); !ok) builder.fail(ok.error());
    }

    ggml_tensor* refuse(Error error) {
        if (builder.ok()) own_.emplace(std::move(error));
        return builder.take(std::unexpected(
            ggml_runtime::LabelledGraphError{"stage_refusal", ggml_runtime::graph_error::unsupported("refused by the stage")}));
    }
    // `value`, or the stage's refusal in its place.
    ggml_tensor* take(std::expected<ggml_tensor*, Error> value) {
        if (!value) return refuse(std::move(value.error()));
        return *value;
    }
    // Fixes the failed step so far, if any, as the stage's error made by `map`, which later steps
    // and the final mapping leave as it is.
    template <class Map>
    void settle(Map&& map) {
        if (own_) return;
        if (auto ok = builder.status(); !ok) own_.emplace(map(ok.error()));
    }
    std::expected<void, Error> status() const {
        if (own_) return std::unexpected(*own_);
        if (auto ok = builder.status(); !ok) return std::unexpected(MapOp(ok.error().label, ok.error().error));
        return {};
    }

    ggml_runtime::GraphBuilder builder;

private:
    std::optional<Error> own_;
};

using DecoderGraphBuild = StageGraphBuild<WhisperDecoderGraphError, whisper_decoder_op_error>;

}  // namespace vestral::models::whisper
