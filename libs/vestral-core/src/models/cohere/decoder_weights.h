#pragma once
// Every weight of the Cohere transformer decoder, kept in the pack where its stored layout is the
// one the graphs use. No fold, no transposition, no tying: the head is its own tensor.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "models/cohere/hyperparameters.h"
#include "models/cohere/layer_blocks.h"
#include "models/cohere/payload.h"

namespace vestral::models::cohere {

struct CohereDecoderLayerWeights {
    CohereAttentionWeights attn, cross;
    CohereFfnWeights ffn;
};

struct CohereDecoderWeights {
    CohereMatrixPayload emb_weight;  // stored [V, D]: V rows of D values
    CohereMatrixPayload pos_weight;  // stored [P, D]
    CohereVectorPayload emb_ln_weight, emb_ln_bias, out_ln_weight, out_ln_bias;
    CohereMatrixPayload head_weight;
    CohereVectorPayload head_bias;
    std::vector<CohereDecoderLayerWeights> layers;
};

std::expected<CohereDecoderWeights, CohereTensorError> build_cohere_decoder_weights(const GgufTensorReader& reader,
                                                                                   const CohereHyperparameters& h);
std::expected<std::uint64_t, std::string> quote_cohere_decoder_weights(const CohereDecoderWeights& weights);

}  // namespace vestral::models::cohere
