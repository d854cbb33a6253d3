#pragma once
// What the Granite Speech encoder, projector and decoder share: one error shape whose display texts
// name the graph, and the opening of a graph runner with the pack's weights on its backend.
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/first_failure.h"
#include "execution/weight_placement.h"
#include "ggml_runtime/checked_ops/common.h"
#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/runner_options.h"
#include "packs/runtime_source.h"

namespace vestral::models::granite_speech {

// `Graph::kName` is "encoder", "projector" or "decoder".
template <typename Graph>
struct GraniteAudioGraphError {
    enum class Kind : std::uint8_t { Shape, MissingWeight, WeightRead, Ggml };
    Kind kind;
    std::string subject;  // Shape: the message; MissingWeight, WeightRead: the tensor name; Ggml: the stage
    std::string detail;   // WeightRead: the reader's text; Ggml: the graph layer's text

    std::string to_string() const {
        switch (kind) {
            case Kind::Shape: return fmt::format("granite-speech {} shape error: {}", Graph::kName, subject);
            case Kind::MissingWeight: return fmt::format("granite-speech {} missing weight tensor '{}'", Graph::kName, subject);
            case Kind::WeightRead: return fmt::format("granite-speech {} weight '{}' could not be read: {}", Graph::kName, subject, detail);
            case Kind::Ggml: return fmt::format("granite-speech {} GGML backend failed at {}: {}", Graph::kName, subject, detail);
        }
        return {};
    }

    static GraniteAudioGraphError shape(std::string message) { return {Kind::Shape, std::move(message), {}}; }
    static GraniteAudioGraphError missing(std::string name) { return {Kind::MissingWeight, std::move(name), {}}; }
    static GraniteAudioGraphError weight_read(std::string name, std::string message) { return {Kind::WeightRead, std::move(name), std::move(message)}; }
    static GraniteAudioGraphError ggml(std::string stage, const ggml_runtime::GgmlCpuGraphError& e) { return {Kind::Ggml, std::move(stage), e.to_string()}; }
    static GraniteAudioGraphError ggml(std::string stage, std::string text) { return {Kind::Ggml, std::move(stage), std::move(text)}; }
    // Describes a graph layer's failure as one at `stage`.
    static auto at(const char* stage) {
        return [stage](const auto& e) { return ggml(stage, e); };
    }
    // A graph builder's first failure.
    static GraniteAudioGraphError built(const ggml_runtime::LabelledGraphError& e) { return ggml(e.label, e.error); }
};

struct GraniteEncoderGraph {
    static constexpr const char* kName = "encoder";
};
struct GraniteProjectorGraph {
    static constexpr const char* kName = "projector";
};
struct GraniteDecoderGraph {
    static constexpr const char* kName = "decoder";
};

// A runtime's runner of `nodes` graph nodes and the pack's weights on its backend.
template <typename Graph, typename Runtime>
void open_granite_audio_runner(FirstFailure<GraniteAudioGraphError<Graph>>& run, Runtime& rt, const ggml_runtime::RuntimeSource& source,
                               ggml_runtime::GraphBackendKind placement, std::uint64_t nodes, const char* loaded_stage = "load_gguf_weight_context",
                               const char* runner_stage = "runner_init") {
    const auto failed = [](const char* stage, const ggml_runtime::GgmlCpuGraphError& e) { return GraniteAudioGraphError<Graph>::ggml(stage, e); };
    ggml_runtime::open_weight_runner(run, rt.runner, rt.loaded, ggml_runtime::wide_stage_runner_options(placement, nodes), &source, failed, loaded_stage,
                                     runner_stage);
}

}  // namespace vestral::models::granite_speech
