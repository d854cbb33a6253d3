#pragma once
// Every weight of the Cohere transformer decoder, kept in the pack where its stored layout is the
// one the graphs use. No fold, no transposition, no tying: the head is its own tensor.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "models/cohere/hyperparameters.h"
#include "models/cohere/payload.h"

namespace vestral::models::cohere {

struct CohereDecoderLayerWeights {
    CohereVectorPayload attn_ln_weight, attn_ln_bias;
    CohereMatrixPayload attn_q_weight;
    CohereVectorPayload attn_q_bias;
    CohereMatrixPayload attn_k_weight;
    CohereVectorPayload attn_k_bias;
    CohereMatrixPayload attn_v_weight;
    CohereVectorPayload attn_v_bias;
    CohereMatrixPayload attn_o_weight;
    CohereVectorPayload attn_o_bias;
    CohereVectorPayload cross_ln_weight, cross_ln_bias;
    CohereMatrixPayload cross_q_weight;
    CohereVectorPayload cross_q_bias;
    CohereMatrixPayload cross_k_weight;
    CohereVectorPayload cross_k_bias;
    CohereMatrixPayload cross_v_weight;
    CohereVectorPayload cross_v_bias;
    CohereMatrixPayload cross_o_weight;
    CohereVectorPayload cross_o_bias;
    CohereVectorPayload ffn_ln_weight, ffn_ln_bias;
    CohereMatrixPayload ffn_up_weight;
    CohereVectorPayload ffn_up_bias;
    CohereMatrixPayload ffn_down_weight;
    CohereVectorPayload ffn_down_bias;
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
