#pragma once
// Filling one sequence slot's cross-attention keys and values, every layer in one graph, from the
// encoder rows; the start of an utterance for the decoder.
#include <cstdint>
#include <expected>

#include "models/cohere/decoder_runtime.h"
#include "models/cohere/encoder_graph.h"

namespace vestral::models::cohere {

std::expected<void, CohereDecoderGraphError> populate_cohere_cross_cache(CohereDecoderRuntime& runtime, std::uint64_t slot,
                                                                        const CohereEncoderRows& rows);

}  // namespace vestral::models::cohere
