#pragma once
// The two block shapes both Cohere stacks repeat: a normed attention (q, k, v and output) and a
// normed feed-forward (up and down), each weight with its bias, in the pack's name order.
#include <cstdint>
#include <span>
#include <string>

#include "models/cohere/payload.h"
#include "models/cohere/weight_reads.h"

namespace vestral::models::cohere {

struct CohereAttentionWeights {
    CohereVectorPayload norm_weight, norm_bias;
    CohereMatrixPayload q_weight;
    CohereVectorPayload q_bias;
    CohereMatrixPayload k_weight;
    CohereVectorPayload k_bias;
    CohereMatrixPayload v_weight;
    CohereVectorPayload v_bias;
    CohereMatrixPayload o_weight;
    CohereVectorPayload o_bias;
};

struct CohereFfnWeights {
    CohereVectorPayload norm_weight, norm_bias;
    CohereMatrixPayload up_weight;
    CohereVectorPayload up_bias;
    CohereMatrixPayload down_weight;
    CohereVectorPayload down_bias;
};

// `names` are the block's ten (attention) or six (feed-forward) tensor names in read order; `d` the
// model width, `ffn` the hidden width; `allow_owned_only` is the vectors' read rule.
CohereAttentionWeights read_cohere_attention(CohereWeightReads& reads, std::span<const std::string> names, std::uint64_t d,
                                             bool allow_owned_only);
CohereFfnWeights read_cohere_ffn(CohereWeightReads& reads, std::span<const std::string> names, std::uint64_t d, std::uint64_t ffn,
                                 bool allow_owned_only);

}  // namespace vestral::models::cohere
