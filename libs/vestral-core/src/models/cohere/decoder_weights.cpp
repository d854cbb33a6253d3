/*
 * Reads the decoder's tensors from the pack by name and adds up what the result occupies.
 * build_cohere_decoder_weights sends each lookup through one CohereWeightReads, which remembers a
 * failure, so the reads run in a straight line and are checked at two points. The global tensors
 * come first, then one block per layer. quote_cohere_decoder_weights walks the same structure
 * afterwards, so a weight added to the build must be added there too.
 */
#include "models/cohere/decoder_weights.h"

#include "models/cohere/tensor_contract.h"
#include "models/cohere/weight_reads.h"

namespace vestral::models::cohere {
namespace {

CohereDecoderLayerWeights read_decoder_block(CohereWeightReads& reads, const CohereHyperparameters& h, std::uint64_t n) {
    const auto names = cohere_decoder_layer_tensor_names(n);
    // The span only views names, which has to stay alive until the last read of the block.
    const std::span<const std::string> all(names);
    const auto d = h.decoder_d_model;
    // In read order: the suffix order of the names.
    CohereDecoderLayerWeights b;
    // The 26 names split as 0-9 self-attention, 10-19 cross-attention and 20-25 feed-forward. An
    // attention takes ten: weight and bias for q, k, v, o and the norm. Reordering the names would
    // put tensors in the wrong fields.
    b.attn = read_cohere_attention(reads, all.subspan(0, 10), d, true);
    b.cross = read_cohere_attention(reads, all.subspan(10, 10), d, true);
    b.ffn = read_cohere_ffn(reads, all.subspan(20, 6), d, h.decoder_ffn_dim, true);
    return b;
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
    out.head_weight = reads.matrix("dec.head.weight", v, d);
    out.head_bias = reads.vector("dec.head.bias", v, true);
    // Stops before the layer storage is reserved when a global tensor is already bad.
    if (reads.failed()) return std::unexpected(reads.error());
    out.layers.reserve(h.decoder_n_layers);
    // Once a read fails the later ones are skipped: the failure is the first one.
    for (std::uint64_t n = 0; n < h.decoder_n_layers; ++n) out.layers.push_back(read_decoder_block(reads, h, n));
    if (reads.failed()) return std::unexpected(reads.error());
    return out;
}

std::expected<std::uint64_t, std::string> quote_cohere_decoder_weights(const CohereDecoderWeights& w) {
    CohereWeightQuote q;
    for (const auto* m : {&w.emb_weight, &w.pos_weight, &w.head_weight}) q.weight(*m, "cohere decoder matrix weight");
    for (const auto* v : {&w.emb_ln_weight, &w.emb_ln_bias, &w.out_ln_weight, &w.out_ln_bias, &w.head_bias}) {
        q.weight(*v, "cohere decoder vector weight");
    }
    // Counts capacity rather than size, since reserved but unused elements occupy memory as well.
    q.capacity("cohere decoder layers", w.layers.capacity(), sizeof(CohereDecoderLayerWeights));
    for (const auto& b : w.layers) {
        for (const auto* m : {&b.attn.q_weight, &b.attn.k_weight, &b.attn.v_weight, &b.attn.o_weight, &b.cross.q_weight, &b.cross.k_weight,
                              &b.cross.v_weight, &b.cross.o_weight, &b.ffn.up_weight, &b.ffn.down_weight}) {
            q.weight(*m, "cohere decoder layer matrix");
        }
        for (const auto* v : {&b.attn.norm_weight, &b.attn.norm_bias, &b.attn.q_bias, &b.attn.k_bias, &b.attn.v_bias, &b.attn.o_bias,
                              &b.cross.norm_weight, &b.cross.norm_bias, &b.cross.q_bias, &b.cross.k_bias, &b.cross.v_bias, &b.cross.o_bias,
                              &b.ffn.norm_weight, &b.ffn.norm_bias, &b.ffn.up_bias, &b.ffn.down_bias}) {
            q.weight(*v, "cohere decoder layer vector");
        }
    }
    return q.result();
}

}  // namespace vestral::models::cohere
