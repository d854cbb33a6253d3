/*
 * Compares a pack's tensor index with the geometry read from its metadata, and its tokenizer with
 * the vocabulary size. The pack check reads the geometry first, since every expected shape comes
 * from it, then checks tensors, then the tokenizer. Each stage returns at its first failure, so
 * the reported error depends on the order of the checks. No tensor data is read, and tensors not
 * named here are ignored.
 */
#include "models/moonshine/tensor_contract.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "models/moonshine/tokenizer.h"
#include "packs/gguf_metadata.h"
#include "packs/pack_contract_check.h"
#include "packs/tokenizer_keys.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::moonshine {
namespace {

using TK = MoonshinePackError::Kind;
using Dims = std::vector<std::uint64_t>;
using Check = std::expected<void, MoonshinePackError>;

// Looks tensors up by name and turns a miss or a wrong shape into a pack error. It keeps a
// reference to the index, so it must not outlive it; here it lives for a single check.
class Contract {
public:
    Contract(const ggml_runtime::GgufTensorIndex& index) : index_(index) {}

    // Present with one of the accepted dimension lists (any list of `rank` dims when none is given).
    Check shaped(const std::string& name, std::size_t rank, std::initializer_list<Dims> accepted, const std::string& reason) const {
        const auto* t = ggml_runtime::find_gguf_tensor_entry(index_, name);
        if (!t) return std::unexpected(MoonshinePackError{TK::MissingTensor, name, {}, {}});
        bool ok = t->dims.size() == rank;
        // With no accepted lists the rank alone decides. Otherwise the dimensions must equal one
        // list exactly, order included, which is why callers that allow both orientations pass
        // both.
        if (ok && accepted.size() != 0) {
            ok = false;
            for (const Dims& d : accepted) ok = ok || t->dims == d;
        }
        if (!ok) return std::unexpected(MoonshinePackError{TK::InvalidTensorShape, name, reason, ggml_runtime::format_dims(t->dims)});
        return {};
    }
    Check vector(const std::string& name, std::uint64_t n, std::string_view what) const {
        // The braces make one accepted list whose single dimension is n, not a list of n entries.
        return shaped(name, 1, {{n}}, fmt::format("{}; expected [{}]", what, n));
    }

private:
    const ggml_runtime::GgufTensorIndex& index_;
};

// Saturates instead of wrapping: 2^63 would double to 0, and a zero expectation could hide an
// absurd size in the metadata. The maximum comes back instead.
std::uint64_t doubled(std::uint64_t v) { return v > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : 2 * v; }

}  // namespace

std::expected<void, MoonshinePackError> check_moonshine_tensor_contract(const ggml_runtime::GgufTensorIndex& index, const MoonshineGeometry& g) {
    const Contract c(index);
    const std::uint64_t d = g.d_model, v = g.vocab_size, fe = g.encoder_ffn_dim, fd2 = doubled(g.decoder_ffn_dim), fd = g.decoder_ffn_dim;
    // The geometry values used here do not fix the convolution weights' sizes, so only their rank
    // is checked.
    if (auto r = c.shaped("enc.conv1.weight", 3, {}, "expected rank-3 conv1 weight"); !r) return r;
    for (const char* name : {"enc.conv2.weight", "enc.conv3.weight"}) {
        if (auto r = c.shaped(name, 3, {}, "expected rank-3 conv weight"); !r) return r;
    }
    // The length of this bias is free but must not be zero, which the helper cannot express: it
    // takes either exact dimensions or rank alone. Hence the separate lookup, with a missing
    // tensor reported in the branch below.
    if (const auto* b = ggml_runtime::find_gguf_tensor_entry(index, "enc.conv2.bias"); b && (b->dims.size() != 1 || b->dims[0] == 0)) {
        return std::unexpected(MoonshinePackError{TK::InvalidTensorShape, "enc.conv2.bias", "expected non-empty conv2 bias vector", ggml_runtime::format_dims(b->dims)});
    } else if (!b) {
        return std::unexpected(MoonshinePackError{TK::MissingTensor, "enc.conv2.bias", {}, {}});
    }
    for (const char* name : {"enc.conv3.bias", "enc.groupnorm.weight", "enc.groupnorm.bias", "enc.out_norm.weight", "dec.out_norm.weight"}) {
        if (auto r = c.vector(name, d, "expected d_model-sized vector"); !r) return r;
    }
    // Both orientations pass for a matrix with two different sides. The square attention matrices
    // below need one list, since swapping equal sides changes nothing.
    if (auto r = c.shaped("dec.emb.weight", 2, {{v, d}, {d, v}}, "expected vocab/d_model embedding matrix"); !r) return r;
    const char* attention[] = {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_o.weight"};
    // Names are numbered from 0, so 6 layers require enc.blk.0 to enc.blk.5, and the first absent
    // one is reported by its full name.
    for (std::uint64_t n = 0; n < g.encoder_layers; ++n) {
        const std::string p = fmt::format("enc.blk.{}.", n);
        for (const char* s : {"attn_norm.weight", "ffn_norm.weight", "ffn_down.bias"}) {
            if (auto r = c.vector(p + s, d, "expected d_model vector"); !r) return r;
        }
        for (const char* s : attention) {
            if (auto r = c.shaped(p + s, 2, {{d, d}}, "expected d_model x d_model attention matrix"); !r) return r;
        }
        if (auto r = c.shaped(p + "ffn_up.weight", 2, {{fe, d}, {d, fe}}, "expected encoder FFN up matrix"); !r) return r;
        if (auto r = c.vector(p + "ffn_up.bias", fe, "expected encoder FFN up bias"); !r) return r;
        if (auto r = c.shaped(p + "ffn_down.weight", 2, {{d, fe}, {fe, d}}, "expected encoder FFN down matrix"); !r) return r;
    }
    for (std::uint64_t n = 0; n < g.decoder_layers; ++n) {
        const std::string p = fmt::format("dec.blk.{}.", n);
        for (const char* s : {"attn_norm.weight", "cross_norm.weight", "ffn_norm.weight", "ffn_down.bias"}) {
            if (auto r = c.vector(p + s, d, "expected d_model vector"); !r) return r;
        }
        for (const char* s : attention) {
            if (auto r = c.shaped(p + s, 2, {{d, d}}, "expected d_model x d_model attention matrix"); !r) return r;
        }
        for (const char* s : {"cross_q.weight", "cross_k.weight", "cross_v.weight", "cross_o.weight"}) {
            if (auto r = c.shaped(p + s, 2, {{d, d}}, "expected d_model x d_model attention matrix"); !r) return r;
        }
        // The gated up projection yields twice the FFN width, and the down projection takes the
        // plain width. With an FFN width of 1000 and a model width of 300, up is 2000 x 300 in
        // either order, its bias 2000, and down 300 x 1000 in either order. The encoder's matrices
        // above use the plain width on both sides.
        if (auto r = c.shaped(p + "ffn_up.weight", 2, {{fd2, d}, {d, fd2}}, "expected decoder gated FFN fc1 matrix (2*ffn_dim x d_model)"); !r) return r;
        if (auto r = c.vector(p + "ffn_up.bias", fd2, "expected decoder gated FFN fc1 bias"); !r) return r;
        if (auto r = c.shaped(p + "ffn_down.weight", 2, {{d, fd}, {fd, d}}, "expected decoder FFN down matrix"); !r) return r;
    }
    return {};
}

std::optional<std::string> check_moonshine_pack_contract(const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index) {
    // Geometry and tokenizer failures share this wording; tensor failures go through the tensor
    // contract's own text below.
    auto metadata_failure = [](std::string_view family, const MoonshinePackError& e) {
        return registry::runtime_contract_error(family, e.to_string());
    };
    auto g = read_moonshine_geometry(metadata);
    if (!g) return metadata_failure("moonshine", g.error());
    if (auto ok = check_moonshine_tensor_contract(index, *g); !ok) return registry::runtime_tensor_contract_error(ok.error().to_string());
    // The tokenizer is loaded only to learn whether it can be; the result is dropped. The failure
    // names the common key prefix, because loading reads more than one key.
    if (auto t = load_moonshine_tokenizer(metadata); !t) return metadata_failure("moonshine tokenizer", {TK::InvalidMetadata, "tokenizer.ggml", t.error(), {}});
    auto tokens = ggml_runtime::gguf_tokenizer_string_array(metadata, "tokenizer.ggml.tokens", "Moonshine");
    if (!tokens) return metadata_failure("moonshine tokenizer", {TK::InvalidMetadata, "tokenizer.ggml.tokens", tokens.error(), {}});
    // More tokens than the vocabulary size are accepted, fewer are not: with 1000 sampleable ids
    // and 990 tokens, ids 990 to 999 would have no text when decoded.
    if ((*tokens)->size() < g->vocab_size) {
        return metadata_failure("moonshine tokenizer",
                                {TK::InvalidMetadata, "tokenizer.ggml.tokens",
                                 fmt::format("tokenizer vocab carries {} tokens but {}={} requires coverage of every sampleable id", (*tokens)->size(),
                                             "moonshine.vocab_size", g->vocab_size),
                                 {}});
    }
    return std::nullopt;
}

std::optional<std::string> moonshine_runtime_contract_check(const ggml_runtime::RuntimeSource& pack) {
    return ggml_runtime::check_runtime_pack(pack, check_moonshine_pack_contract);
}

}  // namespace vestral::models::moonshine
