#pragma once
// What the CTC prefix beam hands the attention rescoring and what the rescoring returns, the
// per-request options both read, and the one error type of the two passes.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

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

struct DolphinDecoderError {
    enum class Kind : std::uint8_t { Shape, MissingWeight, WeightSize, Ggml };
    Kind kind;
    std::string detail;  // message, tensor name or stage
    std::uint64_t expected = 0, found = 0;
    std::string graph_error;
    std::string to_string() const;
};

struct DolphinJointDecodeError {
    enum class Kind : std::uint8_t { Shape, MissingWeight, WeightSize, Ggml, Decoder, NoHypotheses, Canceled };
    Kind kind;
    std::string detail;  // message, tensor name, stage
    std::uint64_t expected = 0, found = 0;
    std::string graph_error;
    DolphinDecoderError decoder{};
    std::string to_string() const;

    static DolphinJointDecodeError shape(std::string m) { return {Kind::Shape, std::move(m)}; }
    static DolphinJointDecodeError canceled(std::string stage) { return {Kind::Canceled, std::move(stage)}; }
    static DolphinJointDecodeError of_decoder(DolphinDecoderError e) { return {Kind::Decoder, {}, 0, 0, {}, std::move(e)}; }
};

}  // namespace vestral::models::dolphin
