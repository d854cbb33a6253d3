/*
 * Fills the two repeated weight blocks by pairing fixed positions in a name list with the shape
 * asked for each tensor. The order of the names is the contract: two swapped names of equal shape
 * would load the wrong weights.
 */
#include "models/cohere/layer_blocks.h"

namespace vestral::models::cohere {

CohereAttentionWeights read_cohere_attention(CohereWeightReads& reads, std::span<const std::string> names, std::uint64_t d,
                                             bool allow_owned_only) {
    auto vec = [&](std::size_t i) { return reads.vector(names[i], d, allow_owned_only); };
    CohereAttentionWeights a;
    a.norm_weight = vec(0);
    a.norm_bias = vec(1);
    a.q_weight = reads.matrix(names[2], d, d);
    a.q_bias = vec(3);
    a.k_weight = reads.matrix(names[4], d, d);
    a.k_bias = vec(5);
    a.v_weight = reads.matrix(names[6], d, d);
    a.v_bias = vec(7);
    a.o_weight = reads.matrix(names[8], d, d);
    a.o_bias = vec(9);
    return a;
}

CohereFfnWeights read_cohere_ffn(CohereWeightReads& reads, std::span<const std::string> names, std::uint64_t d, std::uint64_t ffn,
                                 bool allow_owned_only) {
    CohereFfnWeights f;
    f.norm_weight = reads.vector(names[0], d, allow_owned_only);
    f.norm_bias = reads.vector(names[1], d, allow_owned_only);
    // Matrices are asked for as output by input width, and each bias has the output width: with d
    // 4 and ffn 16, up is 16 x 4 with 16 biases and down is 4 x 16 with 4.
    f.up_weight = reads.matrix(names[2], ffn, d);
    f.up_bias = reads.vector(names[3], ffn, allow_owned_only);
    f.down_weight = reads.matrix(names[4], d, ffn);
    f.down_bias = reads.vector(names[5], d, allow_owned_only);
    return f;
}

}  // namespace vestral::models::cohere
