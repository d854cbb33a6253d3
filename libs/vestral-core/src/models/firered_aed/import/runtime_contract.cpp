/*
 * Decides whether a pack's metadata and tensor index fit the FireRed AED runtime. The
 * configuration read from the metadata supplies the widths, layer counts and table lengths from
 * which the expected tensor shapes are computed, so the same sizes drive the tensor list, the mel
 * count and the token count. Block helpers append their entries to one shared list, and the
 * surrounding builder adds the tensors that exist once per pack. Validation runs in stages and
 * turns the first failure into a finished message; an empty optional means the pack passed.
 */
#include "models/firered_aed/import/runtime_contract.h"

#include <fmt/format.h>

#include <array>

#include "packs/pack_contract_check.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::firered_aed {

namespace {

using registry::ExactDims;
using registry::TensorShapeContract;
using registry::VectorLen;
using ggml_runtime::MetadataEntryError;

// Appends the 34 shapes of encoder block `n`: 12 for the two feed-forward halves, 6 attention
// norms, 5 projections, 2 position biases, 7 for the convolution module and 2 for the closing
// norm. The builder's reserve repeats that total, so a tensor added here changes the figure there
// as well.
void encoder_block(std::vector<TensorShapeContract>& out, const FireRedConfig& c, std::uint64_t n) {
    const std::uint64_t d = c.d_model, f = c.ffn_dim;
    // `name` may view a temporary string from the caller's format call: it lives until the end of
    // that full expression, and the full tensor name is built from it before then. `rule` is moved
    // into the entry, while `message` is a string literal at each call.
    auto add = [&](std::string_view name, registry::TensorShapeRule rule, const char* message) {
        out.push_back({fmt::format("enc.blk.{}.{}", n, name), std::move(rule), message});
    };
    for (const char* ffn : {"ffn1", "ffn2"}) {
        add(fmt::format("{}.norm.weight", ffn), VectorLen{d}, "macaron FFN pre-norm gamma must span d_model");
        add(fmt::format("{}.norm.bias", ffn), VectorLen{d}, "macaron FFN pre-norm beta must span d_model");
        // Dimensions are listed input first, so the up and down matrices are mirror images: with
        // d_model 512 and ffn_dim 2048, up is [512, 2048] and down is [2048, 512]. An exact match
        // refuses a transposed matrix even though its element count is the same.
        add(fmt::format("{}.up.weight", ffn), ExactDims{{d, f}}, "macaron FFN up projection must be d_model x ffn_dim in [in, out] storage");
        add(fmt::format("{}.up.bias", ffn), VectorLen{f}, "macaron FFN up bias must span ffn_dim");
        add(fmt::format("{}.down.weight", ffn), ExactDims{{f, d}}, "macaron FFN down projection must be ffn_dim x d_model in [in, out] storage");
        add(fmt::format("{}.down.bias", ffn), VectorLen{d}, "macaron FFN down bias must span d_model");
    }
    for (const char* x : {"q", "k", "v"}) {
        add(fmt::format("attn.norm_{}.weight", x), VectorLen{d}, "per-projection attention LayerNorm gamma must span d_model");
        add(fmt::format("attn.norm_{}.bias", x), VectorLen{d}, "per-projection attention LayerNorm beta must span d_model");
    }
    for (const char* x : {"q", "k", "v", "out", "pos"}) {
        // The five projections get no bias entry, unlike the norms above, so a pack need not carry
        // one for this contract.
        add(fmt::format("attn.{}.weight", x), ExactDims{{d, d}}, "attention projection must be d_model x d_model in [in, out] storage (upstream bias-free)");
    }
    add("attn.pos_bias_u", VectorLen{d}, "Transformer-XL rel-pos bias u must be the flattened [heads, head_dim] vector");
    add("attn.pos_bias_v", VectorLen{d}, "Transformer-XL rel-pos bias v must be the flattened [heads, head_dim] vector");
    add("conv.norm.weight", VectorLen{d}, "conv-module pre-norm gamma must span d_model");
    add("conv.norm.bias", VectorLen{d}, "conv-module pre-norm beta must span d_model");
    // The factor 4 comes from the gated linear unit, which halves its channels: with d_model 512,
    // conv1 widens to 2048, the gate leaves 1024, the depthwise kernel and mid-block norm work on
    // those 1024, and conv2 brings them back to 512. The widths in the next four entries follow
    // from this one and have to change together.
    add("conv.pw1.weight", ExactDims{{d, 4 * d}}, "GLU pointwise conv1 (kernel-1 squeezed) must be d_model x 4*d_model in [in, out] storage");
    // The middle 1 is the input channel count per group: a depthwise kernel filters each of the
    // 2*d_model channels alone.
    add("conv.dw.weight", ExactDims{{c.conv_kernel, 1, 2 * d}}, "depthwise conv kernel must be [conv_kernel, 1, 2*d_model] for the im2col conv path");
    add("conv.ln.weight", VectorLen{2 * d}, "conv mid-block LayerNorm gamma must span the 2*d_model GLU channels");
    add("conv.ln.bias", VectorLen{2 * d}, "conv mid-block LayerNorm beta must span the 2*d_model GLU channels");
    add("conv.pw2.weight", ExactDims{{2 * d, d}}, "pointwise conv2 (kernel-1 squeezed) must be 2*d_model x d_model in [in, out] storage");
    add("out_norm.weight", VectorLen{d}, "block-tail affine LayerNorm gamma must span d_model");
    add("out_norm.bias", VectorLen{d}, "block-tail affine LayerNorm beta must span d_model");
}

// Appends the 24 shapes of decoder block `n`: 9 for each of the two attentions and 6 for the
// feed-forward part. The feed-forward width is the decoder's own `decoder_ffn_dim`, which may
// differ from the encoder's `ffn_dim`.
void decoder_block(std::vector<TensorShapeContract>& out, const FireRedConfig& c, std::uint64_t n) {
    const std::uint64_t d = c.d_model, f = c.decoder_ffn_dim;
    auto add = [&](std::string_view name, registry::TensorShapeRule rule, const char* message) {
        out.push_back({fmt::format("dec.blk.{}.{}", n, name), std::move(rule), message});
    };
    for (const char* att : {"self_attn", "cross_attn"}) {
        add(fmt::format("{}.norm.weight", att), VectorLen{d}, "pre-attention LayerNorm gamma must span d_model");
        add(fmt::format("{}.norm.bias", att), VectorLen{d}, "pre-attention LayerNorm beta must span d_model");
        add(fmt::format("{}.q.weight", att), ExactDims{{d, d}}, "attention Q projection must be d_model x d_model in [in, out] storage");
        add(fmt::format("{}.q.bias", att), VectorLen{d}, "attention Q bias must span d_model");
        // K is the one attention projection here without a bias entry; Q, V and the output each
        // have one.
        add(fmt::format("{}.k.weight", att), ExactDims{{d, d}}, "attention K projection must be d_model x d_model in [in, out] storage (upstream bias-free)");
        add(fmt::format("{}.v.weight", att), ExactDims{{d, d}}, "attention V projection must be d_model x d_model in [in, out] storage");
        add(fmt::format("{}.v.bias", att), VectorLen{d}, "attention V bias must span d_model");
        add(fmt::format("{}.out.weight", att), ExactDims{{d, d}}, "attention output projection must be d_model x d_model in [in, out] storage");
        add(fmt::format("{}.out.bias", att), VectorLen{d}, "attention output bias must span d_model");
    }
    add("ffn.norm.weight", VectorLen{d}, "pre-FFN LayerNorm gamma must span d_model");
    add("ffn.norm.bias", VectorLen{d}, "pre-FFN LayerNorm beta must span d_model");
    add("ffn.up.weight", ExactDims{{d, f}}, "FFN up projection must be d_model x ffn_dim in [in, out] storage");
    add("ffn.up.bias", VectorLen{f}, "FFN up bias must span ffn_dim");
    add("ffn.down.weight", ExactDims{{f, d}}, "FFN down projection must be ffn_dim x d_model in [in, out] storage");
    add("ffn.down.bias", VectorLen{d}, "FFN down bias must span d_model");
}

std::string stage_failure(std::string_view component, const MetadataEntryError& e) {
    return registry::runtime_contract_error(component, e.to_string());
}

// Compares the pack's audio settings with what the front end computes. Four are constants, while
// the mel count has to equal the configuration's `feature_dim`, which also sizes the normalisation
// vectors and the mel filterbank.
std::optional<MetadataEntryError> check_frontend(const ggml_runtime::GgufMetadata& m, const FireRedConfig& c) {
    const std::array<std::pair<std::string_view, std::uint64_t>, 5> fixed = {{{"firered.audio.sample_rate", 16000},
                                                                              {"firered.audio.n_fft", 512},
                                                                              {"firered.audio.frame_length_ms", 25},
                                                                              {"firered.audio.frame_shift_ms", 10},
                                                                              {"firered.audio.n_mels", c.feature_dim}}};
    std::array<std::uint64_t, 5> values{};
    // Every key is read before any value is compared, so an absent key is reported ahead of a
    // wrong value. A pack with sample rate 8000 and no mel count fails on the missing mel count,
    // not on the rate.
    for (std::size_t i = 0; i < fixed.size(); ++i) {
        auto v = ggml_runtime::require_import_u64_entry(m, fixed[i].first);
        if (!v) return v.error();
        values[i] = *v;
    }
    for (std::size_t i = 0; i < fixed.size(); ++i) {
        if (values[i] != fixed[i].second) {
            return MetadataEntryError{MetadataEntryError::Kind::Invalid, std::string(fixed[i].first),
                                      fmt::format("pack declares {} but the firered-aed frontend is fixed at {}", values[i], fixed[i].second)};
        }
    }
    return std::nullopt;
}

// Checks that each id below `vocab_size` has a token text. Extra tokens are accepted: with a
// vocab_size of 100, a list of 99 is refused while 100 or 120 pass. The empty list is tested
// separately, so it gets its own message and is refused whatever the vocab_size.
std::optional<MetadataEntryError> check_tokens(const ggml_runtime::GgufMetadata& m, const FireRedConfig& c) {
    constexpr std::string_view kKey = "tokenizer.ggml.tokens";
    const auto* tokens = ggml_runtime::find_metadata_value<std::vector<std::string>>(m, kKey);
    if (!tokens) return MetadataEntryError{MetadataEntryError::Kind::Missing, std::string(kKey), {}};
    if (tokens->empty()) return MetadataEntryError{MetadataEntryError::Kind::Invalid, std::string(kKey), "tokenizer vocab is empty"};
    if (tokens->size() < c.vocab_size) {
        return MetadataEntryError{MetadataEntryError::Kind::Invalid, std::string(kKey),
                                  fmt::format("tokenizer vocab carries {} tokens but {}={} requires coverage of every sampleable id", tokens->size(),
                                              "firered.vocab_size", c.vocab_size)};
    }
    return std::nullopt;
}

}  // namespace

// Builds the whole list from the configuration alone, without looking at the pack. A layer count
// of zero simply contributes no block entries.
std::vector<TensorShapeContract> build_firered_aed_tensor_contract(const FireRedConfig& c) {
    const std::uint64_t d = c.d_model, ch = c.subsample_channels, f = c.feature_dim, v = c.vocab_size;
    std::vector<TensorShapeContract> out;
    // Sized to the exact number of entries: 16 encoder and 16 decoder layers give 544 + 7 + 384 +
    // 8 = 943.
    out.reserve(34 * c.encoder_n_layers + 7 + 24 * c.decoder_n_layers + 8);
    for (std::uint64_t n = 0; n < c.encoder_n_layers; ++n) encoder_block(out, c, n);
    out.push_back({"enc.subsample.conv1.weight", ExactDims{{3, 3, 1, ch}}, "subsampling conv1 kernel must be [3, 3, 1, channels] for the im2col conv path"});
    out.push_back({"enc.subsample.conv1.bias", VectorLen{ch}, "subsampling conv1 bias must span its channel count"});
    out.push_back({"enc.subsample.conv2.weight", ExactDims{{3, 3, ch, ch}}, "subsampling conv2 kernel must be [3, 3, channels, channels] for the im2col conv path"});
    out.push_back({"enc.subsample.conv2.bias", VectorLen{ch}, "subsampling conv2 bias must span its channel count"});
    // The input width is the flattened output of the two convolutions, taken from the
    // configuration instead of being recomputed here.
    out.push_back({"enc.subsample.out.weight", ExactDims{{c.subsample_out_dim, d}}, "subsampling out projection must be subsample_out_dim x d_model in [in, out] storage"});
    out.push_back({"enc.subsample.out.bias", VectorLen{d}, "subsampling out bias must span d_model"});
    out.push_back({"enc.pos_enc.pe", ExactDims{{d, c.pe_len}}, "encoder rel-pos provenance table must be d_model x pe_len (canonical rank-2 after trailing-axis trim)"});
    for (std::uint64_t n = 0; n < c.decoder_n_layers; ++n) decoder_block(out, c, n);
    out.push_back({"dec.tok_emb.weight", ExactDims{{d, v}}, "token embedding table must be d_model x vocab_size (get_rows source)"});
    out.push_back({"dec.pos_enc.pe", ExactDims{{d, c.decoder_pe_len}},
                   "decoder absolute position table must be d_model x decoder_pe_len (canonical rank-2 after trailing-axis trim)"});
    out.push_back({"dec.out_norm.weight", VectorLen{d}, "decoder tail affine LayerNorm gamma must span d_model"});
    out.push_back({"dec.out_norm.bias", VectorLen{d}, "decoder tail affine LayerNorm beta must span d_model"});
    // Has the same shape as the token embedding but is required as a tensor of its own, so a pack
    // carrying only the embedding fails.
    out.push_back({"dec.out_proj.weight", ExactDims{{d, v}}, "untied output projection must be d_model x vocab_size in [in, out] storage (bias-free upstream)"});
    out.push_back({"frontend.cmvn.neg_mean", VectorLen{f}, "CMVN neg-mean must span the feature dim"});
    out.push_back({"frontend.cmvn.inv_stddev", VectorLen{f}, "CMVN inverse-stddev must span the feature dim"});
    // 257 is 512 / 2 + 1, the bins of a real 512-point transform. The literal agrees with the
    // `n_fft` value the front-end check demands, so the two have to change together.
    out.push_back({"firered.mel_filters", ExactDims{{f, 257}}, "packed provenance mel filterbank must be [feature_dim, n_fft/2+1]"});
    return out;
}

// The configuration comes first because each later stage dereferences it. The front-end values are
// settled before the tensors, whose filterbank shape assumes them, and the token list comes last.
// Each `bad` or `failure` holds a value only when its stage failed.
std::optional<std::string> validate_firered_aed_runtime_metadata(const ggml_runtime::GgufMetadata& m, const ggml_runtime::GgufTensorIndex& index) {
    auto config = read_firered_config(m);
    if (!config) return stage_failure("firered-aed", config.error());
    if (auto bad = check_frontend(m, *config)) return stage_failure("firered-aed frontend", *bad);
    if (auto failure = registry::check_tensor_shape_contract(index, build_firered_aed_tensor_contract(*config))) {
        return registry::runtime_tensor_contract_error(registry::tensor_contract_failure_text(registry::TensorContractUser::FireRedAed, *failure));
    }
    if (auto bad = check_tokens(m, *config)) return stage_failure("firered-aed tokenizer", *bad);
    return std::nullopt;
}

// Hands the validator over as a callback, so this entry point applies the same stages and texts as
// a direct call with metadata and index.
std::optional<std::string> firered_aed_runtime_contract_check(const ggml_runtime::RuntimeSource& pack) {
    return ggml_runtime::check_runtime_pack(pack, validate_firered_aed_runtime_metadata);
}

}  // namespace vestral::models::firered_aed
