#pragma once
// The failure of one network stage's build or run, each text led by the stage's name
// ("sensevoice encoder graph build failed at '…': …"): one type for every stage worded this way,
// instead of an error class and a `to_string` switch per family.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ggml_runtime/graph_error.h"

namespace vestral::ggml_runtime {

// A string literal as a template argument.
template <std::size_t N>
struct StageName {
    char text[N];
    constexpr StageName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// How a stage words a failed build: "graph build failed at" or "graph construction failed at".
enum class StageWording : std::uint8_t { Build, Construction };

template <StageName Name, StageWording Wording = StageWording::Build>
struct GraphStageError {
    enum class Kind : std::uint8_t { GraphBuild, GraphExecution, Shape, Overflow, Refusal };
    Kind kind = Kind::Shape;
    std::string stage;                       // GraphBuild
    GgmlCpuGraphError source{};  // GraphBuild
    std::string message;                     // the others

    static GraphStageError graph_build(std::string stage, GgmlCpuGraphError source) {
        return {Kind::GraphBuild, std::move(stage), std::move(source), {}};
    }
    static GraphStageError graph_execution(std::string message) { return {Kind::GraphExecution, {}, {}, std::move(message)}; }
    static GraphStageError shape(std::string message) { return {Kind::Shape, {}, {}, std::move(message)}; }
    static GraphStageError overflow() { return {Kind::Overflow, {}, {}, {}}; }
    // A text of the stage's own, after its name.
    static GraphStageError refusal(std::string message) { return {Kind::Refusal, {}, {}, std::move(message)}; }

    std::string to_string() const {
        const std::string_view name(Name.text);
        switch (kind) {
            case Kind::GraphBuild:
                return fmt::format("{} graph {} failed at '{}': {}", name, Wording == StageWording::Build ? "build" : "construction", stage, source.to_string());
            case Kind::GraphExecution: return fmt::format("{} graph execution failed: {}", name, message);
            case Kind::Shape: return fmt::format("{} shape error: {}", name, message);
            case Kind::Overflow: return fmt::format("{} shape overflowed", name);
            case Kind::Refusal: return fmt::format("{} {}", name, message);
        }
        return {};
    }
};

}  // namespace vestral::ggml_runtime
