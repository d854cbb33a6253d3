#include "models/cohere/decoder_weights.h"

#include "models/cohere/tensor_contract.h"
#include "models/cohere/weight_reads.h"

namespace vestral::models::cohere {
namespace {

CohereDecoderLayerWeights read_decoder_block(CohereWeightReads& reads, const CohereHyperparameters& h, std::uint64_t n) {
    const auto names = cohere_decoder_layer_tensor_names(n);
    const auto d = h.decoder_d_model, g = h.decoder_ffn_dim;
    auto vec = [&](std::size_t i, std::uint64_t len) { return reads.vector(names[i], len, true); };
    auto mat = [&](std::size_t i, std::uint64_t rows, std::uint64_t cols) { return reads.matrix(names[i], rows, cols); };
    CohereDecoderLayerWeights b;
    // In read order: the suffix order of the names.
    b.attn_ln_weight = vec(0, d);
    b.attn_ln_bias = vec(1, d);
    b.attn_q_weight = mat(2, d, d);
    b.attn_q_bias = vec(3, d);
    b.attn_k_weight = mat(4, d, d);
    b.attn_k_bias = vec(5, d);
    b.attn_v_weight = mat(6, d, d);
    b.attn_v_bias = vec(7, d);
    b.attn_o_weight = mat(8, d, d);
    b.attn_o_bias = vec(9, d);
    b.cross_ln_weight = vec(10, d);
    b.cross_ln_bias = vec(11, d);
    b.cross_q_weight = mat(12, d, d);
    b.cross_q_bias = vec(13, d);
    b.cross_k_weight = mat(14, d, d);
    b.cross_k_bias = vec(15, d);
    b.cross_v_weight = mat(16, d, d);
    b.cross_v_bias = vec(17, d);
    b.cross_o_weight = mat(18, d, d);
    b.cross_o_bias = vec(19, d);
    b.ffn_ln_weight = vec(20, d);
    b.ffn_ln_bias = vec(21, d);
    b.ffn_up_weight = mat(22, g, d);
    b.ffn_up_bias = vec(23, g);
    b.ffn_down_weight = mat(24, d, g);
    b.ffn_down_bias = vec(25, d);
    return b;
}

std::expected<CohereMatrixPayload, CohereTensorError> read_cohere_decoder_matrix(const GgufTensorReader& reader, std::string name,
                                                                                std::uint64_t rows, std::uint64_t cols, bool allow_owned_only) {
    return read_cohere_matrix_payload(reader, name, rows, cols, true, allow_owned_only);
}

}  // namespace

std::expected<CohereDecoderWeights, CohereTensorError> build_cohere_decoder_weights(const GgufTensorReader& reader,
                                                                                   const CohereHyperparameters& h) {
    const auto d = h.decoder_d_model, v = h.vocab_size;
    CohereWeightReads reads(reader);
    CohereDecoderWeights out;
    out.emb_weight = reads.table("dec.emb.weight", v, d);
    out.pos_weight = reads.table("dec.pos.weight", h.decoder_max_ctx, d);
    out.emb_ln_weight = reads.vector("dec.emb_ln.weight", d, true);
    out.emb_ln_bias = reads.vector("dec.emb_ln.bias", d, true);
    out.out_ln_weight = reads.vector("dec.out_ln.weight", d, true);
    out.out_ln_bias = reads.vector("dec.out_ln.bias", d, true);
    out.head_weight = reads.take([&] { return read_cohere_decoder_matrix(reader, "dec.head.weight", v, d, true); });
    out.head_bias = reads.vector("dec.head.bias", v, true);
    if (reads.failed()) return std::unexpected(reads.error());
    out.layers.reserve(h.decoder_n_layers);
    for (std::uint64_t n = 0; n < h.decoder_n_layers; ++n) {
        auto block = read_decoder_block(reads, h, n);
        if (reads.failed()) return std::unexpected(reads.error());
        out.layers.push_back(std::move(block));
    }
    return out;
}

std::expected<std::uint64_t, std::string> quote_cohere_decoder_weights(const CohereDecoderWeights& w) {
    CohereWeightQuote q;
    for (const auto* m : {&w.emb_weight, &w.pos_weight, &w.head_weight}) q.weight(*m, "cohere decoder matrix weight");
    for (const auto* v : {&w.emb_ln_weight, &w.emb_ln_bias, &w.out_ln_weight, &w.out_ln_bias, &w.head_bias}) {
        q.weight(*v, "cohere decoder vector weight");
    }
    q.capacity("cohere decoder layers", w.layers.capacity(), sizeof(CohereDecoderLayerWeights));
    for (const auto& b : w.layers) {
        for (const auto* m : {&b.attn_q_weight, &b.attn_k_weight, &b.attn_v_weight, &b.attn_o_weight, &b.cross_q_weight, &b.cross_k_weight,
                              &b.cross_v_weight, &b.cross_o_weight, &b.ffn_up_weight, &b.ffn_down_weight}) {
            q.weight(*m, "cohere decoder layer matrix");
        }
        for (const auto* v : {&b.attn_ln_weight, &b.attn_ln_bias, &b.attn_q_bias, &b.attn_k_bias, &b.attn_v_bias, &b.attn_o_bias,
                              &b.cross_ln_weight, &b.cross_ln_bias, &b.cross_q_bias, &b.cross_k_bias, &b.cross_v_bias, &b.cross_o_bias,
                              &b.ffn_ln_weight, &b.ffn_ln_bias, &b.ffn_up_bias, &b.ffn_down_bias}) {
            q.weight(*v, "cohere decoder layer vector");
        }
    }
    return q.result();
}

}  // namespace vestral::models::cohere
