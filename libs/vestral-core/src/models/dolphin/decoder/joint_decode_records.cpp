/*
 * Turns decoder and joint decode errors into one line of text chosen by their kind, with detail
 * serving as message, tensor name or stage.
 */
#include "models/dolphin/decoder/joint_decode_records.h"

#include <fmt/format.h>

namespace vestral::models::dolphin {

std::string DolphinDecoderError::to_string() const {
    switch (kind) {
        case Kind::Shape: return "dolphin decoder shape error: " + detail;
        case Kind::MissingWeight: return fmt::format("dolphin decoder missing weight tensor '{}'", detail);
        // The two counts are used for this kind alone; graph_error likewise matters only for a
        // backend failure.
        case Kind::WeightSize: return fmt::format("dolphin decoder weight '{}' has {} values, expected {}", detail, found, expected);
        case Kind::Ggml: return fmt::format("dolphin decoder GGML backend failed at {}: {}", detail, graph_error);
    }
    // A kind without a case above gives an empty string.
    return {};
}

std::string DolphinJointDecodeError::to_string() const {
    switch (kind) {
        case Kind::Shape: return "dolphin joint decode shape error: " + detail;
        case Kind::MissingWeight: return fmt::format("dolphin joint decode missing weight tensor '{}'", detail);
        case Kind::WeightSize: return fmt::format("dolphin joint decode weight '{}' has {} values, expected {}", detail, found, expected);
        // A backend failure names the CTC head instead of the joint decode, so the text points at
        // the graph that failed.
        case Kind::Ggml: return fmt::format("dolphin ctc head GGML backend failed at {}: {}", detail, graph_error);
        case Kind::Decoder: return decoder.to_string();
        case Kind::NoHypotheses: return "dolphin joint decode produced no hypotheses";
        case Kind::Canceled: return fmt::format("dolphin joint decode canceled at {}", detail);
    }
    return {};
}

}  // namespace vestral::models::dolphin
