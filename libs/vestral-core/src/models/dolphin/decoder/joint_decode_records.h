#pragma once
// What the CTC prefix beam hands the attention rescoring and what the rescoring returns, the
// per-request options both read, and the error type of every pass.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ggml_runtime/graph_stage_error.h"
#include "models/dolphin/runtime/arena_loader.h"

namespace vestral::models::dolphin {

struct DolphinJointDecodeOptions {
    std::vector<std::uint32_t> prompt_ids;
    std::uint64_t beam_size = 10;
    float ctc_weight = 0.0f;
    std::uint32_t eos_id = 0;
    std::uint32_t blank_id = 0;
};

struct CtcHypothesis {
    std::vector<std::uint32_t> ids;  // without prompt and end token
    float ctc_score = 0;
};

struct RescoredHypothesis {
    std::vector<std::uint32_t> ids;
    float ctc_score = 0, attention_score = 0, combined_score = 0;
};

// The failure of one pass: `Name` leads its own texts, `Backend` those of a failed backend step. A
// pass that fails inside another keeps the inner text whole (`nested`).
template <ggml_runtime::StageName Name, ggml_runtime::StageName Backend>
struct DolphinPassError {
    enum class Kind : std::uint8_t { Shape, MissingWeight, WeightSize, Ggml, Nested, NoHypotheses, Canceled };
    Kind kind;
    std::string detail;  // message, tensor name, stage or the inner text
    std::uint64_t expected = 0, found = 0;
    std::string graph_error;
    bool request_refused = false;  // the request's hot words, not the pack, are at fault

    static DolphinPassError shape(std::string m) { return {Kind::Shape, std::move(m)}; }
    static DolphinPassError canceled(std::string stage) { return {Kind::Canceled, std::move(stage)}; }
    static DolphinPassError ggml(std::string stage, std::string error) { return {Kind::Ggml, std::move(stage), 0, 0, std::move(error)}; }
    static DolphinPassError nested(std::string text) { return {Kind::Nested, std::move(text)}; }
    static DolphinPassError of_load(const DolphinLoadError& e) {
        using L = DolphinLoadError::Kind;
        const Kind kind = e.kind == L::MissingWeight ? Kind::MissingWeight : e.kind == L::WeightSize ? Kind::WeightSize : Kind::Ggml;
        return {kind, e.name, e.expected, e.found, e.graph_error};
    }

    std::string to_string() const {
        const std::string_view name(Name.text);
        switch (kind) {
            case Kind::Shape: return fmt::format("{} shape error: {}", name, detail);
            case Kind::MissingWeight: return fmt::format("{} missing weight tensor '{}'", name, detail);
            case Kind::WeightSize: return fmt::format("{} weight '{}' has {} values, expected {}", name, detail, found, expected);
            case Kind::Ggml: return fmt::format("{} GGML backend failed at {}: {}", std::string_view(Backend.text), detail, graph_error);
            case Kind::Nested: return detail;
            case Kind::NoHypotheses: return fmt::format("{} produced no hypotheses", name);
            case Kind::Canceled: return fmt::format("{} canceled at {}", name, detail);
        }
        return {};
    }
};

using DolphinDecoderError = DolphinPassError<"dolphin decoder", "dolphin decoder">;
using DolphinJointDecodeError = DolphinPassError<"dolphin joint decode", "dolphin ctc head">;
using DolphinHotwordContextError = DolphinPassError<"dolphin hotword context", "dolphin hotword biasing">;

}  // namespace vestral::models::dolphin
