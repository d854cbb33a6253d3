/*
 * Turns a Zipformer's geometry into the list of tensors a pack must hold, and holds a pack's index
 * to that list. Requirements are enumerated under long checkpoint names, and each name is then
 * compacted to the key it is looked up by. The same list serves two uses: a map from compact name
 * to expectation for reading single tensors, and an ordered walk that stops at the first tensor
 * absent or misshapen. The geometry has to be read and accepted before the enumeration, which
 * indexes the per-stack lists without checking their lengths.
 */
#include "models/xasr_zipformer/import/tensor_contract.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/assert.h"
#include "packs/gguf_tensor_data.h"
#include "packs/gguf_tensor_index.h"
#include "packs/pack_contract_check.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::xasr_zipformer {

namespace {

// Substitutions run from top to bottom, each over the result of the one before, so the order is
// part of the naming scheme. ".encoder.layers." has to precede ".layers.": the other way round,
// "E1.encoder.layers.0" would become "E1.encoder.L0" and keep the extra segment. A changed entry
// changes the keys looked up, so packs stored under the former keys would fail the contract.
constexpr std::pair<std::string_view, std::string_view> kCompaction[] = {
    {"encoder.encoders.", "E"}, {".encoder.layers.", ".L"}, {".layers.", ".L"},     {"encoder_embed.", "EE."}, {"conv_module", "CM"},
    {"depthwise_conv.", "DW."}, {"pointwise_conv", "PW"},   {"chunkwise_conv", "KC"}, {"causal_conv", "CC"},    {"nonlin_attention.", "NA."},
    {"self_attn_weights.", "SAW."}, {"self_attn.", "SA."},  {"feed_forward", "FF"},   {"in_proj", "IP"},        {"out_proj", "OP"},
    {"linear_pos", "LP"},       {"bypass", "BY"},           {"downsample", "DS"},     {"convnext", "CX"},       {"output_linear", "OL"},
    {"embedding", "EMB"},
};

// Scans left to right and resumes after each match in the source text, so inserted text is not
// matched again within one pass. `from` must not be empty, or `at` would never advance.
std::string replaced_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t found = text.find(from, at);
        if (found == std::string_view::npos) return out.append(text.substr(at));
        out.append(text.substr(at, found - at)).append(to);
        at = found + from.size();
    }
}

std::string pack_dims(std::span<const std::uint64_t> dims) { return fmt::format("[{}]", fmt::join(dims, ",")); }

// Only the model width d is pinned. The inner width between the two projections is left to the
// pack, so in_proj.weight is checked on its input side, out_proj.weight on its output side, and
// in_proj.bias, whose length is that inner width, on its rank alone.
void add_linear_pair(std::vector<XasrTensorRequirement>& out, const std::string& base, std::uint64_t d) {
    out.push_back({base + ".in_proj.weight", XasrMatrixInputDim{d}});
    out.push_back({base + ".in_proj.bias", XasrRank{1}});
    out.push_back({base + ".out_proj.weight", XasrMatrixOutputDim{d}});
    out.push_back({base + ".out_proj.bias", XasrVectorLen{d}});
}

}  // namespace

// For example, "encoder.encoders.1.encoder.layers.0.self_attn_weights.in_proj.weight" becomes
// "E1.L0.SAW.IP.weight", while "decoder.conv.weight" holds none of the fragments and comes back
// unchanged.
std::string compact_xasr_tensor_name(std::string_view long_name) {
    std::string name(long_name);
    for (auto [from, to] : kCompaction) name = replaced_all(name, from, to);
    return name;
}

// Layer 1 gives "encoder.encoders.0.layers.1" in stack 0 and "encoder.encoders.2.encoder.layers.1"
// in stack 2; compaction levels the difference to "E0.L1" and "E2.L1". There is no trailing dot,
// so callers add their own.
std::string xasr_layer_prefix(std::uint64_t stack, std::uint64_t layer) {
    return stack == 0 ? fmt::format("encoder.encoders.{}.layers.{}", stack, layer) : fmt::format("encoder.encoders.{}.encoder.layers.{}", stack, layer);
}

// The visitor has one overload per alternative, so a new kind of expectation will not compile
// until it has a text here and a test in xasr_expectation_holds.
std::string describe_xasr_tensor_expectation(const XasrTensorExpectation& e) {
    struct Describe {
        std::string operator()(const XasrExact& x) const { return "expected shape " + ggml_runtime::format_dims(x.dims); }
        std::string operator()(const XasrVectorLen& x) const { return fmt::format("expected a rank-1 vector of length {}", x.n); }
        std::string operator()(const XasrRank& x) const { return fmt::format("expected rank {}", x.n); }
        std::string operator()(const XasrMatrixInputDim& x) const { return fmt::format("expected a rank-2 matrix with input dim {}", x.n); }
        std::string operator()(const XasrMatrixOutputDim& x) const { return fmt::format("expected a rank-2 matrix with output dim {}", x.n); }
    };
    return std::visit(Describe{}, e);
}

// An exact shape must agree in rank as well as in values, so [8] does not satisfy [8,1]. The other
// tests compare the rank before they index, which keeps a short or empty shape from being read
// past its end. Dimension 0 is a matrix's input side and dimension 1 its output side.
bool xasr_expectation_holds(const XasrTensorExpectation& e, std::span<const std::uint64_t> dims) {
    struct Holds {
        std::span<const std::uint64_t> dims;
        bool operator()(const XasrExact& x) const { return std::ranges::equal(dims, x.dims); }
        bool operator()(const XasrVectorLen& x) const { return dims.size() == 1 && dims[0] == x.n; }
        bool operator()(const XasrRank& x) const { return dims.size() == x.n; }
        bool operator()(const XasrMatrixInputDim& x) const { return dims.size() == 2 && dims[0] == x.n; }
        bool operator()(const XasrMatrixOutputDim& x) const { return dims.size() == 2 && dims[1] == x.n; }
    };
    return std::visit(Holds{dims}, e);
}

// Each per-stack list read here needs at least num_stacks entries, and encoder_dims and
// downsampling_factors need one even with no stacks, because of the first-element and back()
// reads. The order of the list decides which failure a pack check reports first.
std::vector<XasrTensorRequirement> xasr_runtime_tensor_requirements(const XasrZipformerMetadata& m) {
    std::vector<XasrTensorRequirement> out;
    const std::pair<std::string_view, std::vector<std::uint64_t>> embed[] = {
        {"encoder_embed.conv.0", {3, 3, 1, 8}},
        {"encoder_embed.conv.4", {3, 3, 8, 32}},
        {"encoder_embed.conv.7", {3, 3, 32, 128}},
        {"encoder_embed.convnext.depthwise_conv", {7, 7, 1, 128}},
        {"encoder_embed.convnext.pointwise_conv1", {1, 1, 128, 384}},
        {"encoder_embed.convnext.pointwise_conv2", {1, 1, 384, 128}},
    };
    for (const auto& [base, dims] : embed) {
        out.push_back({fmt::format("{}.weight", base), XasrExact{dims}});
        // The last dimension is the output channel count, so conv.0 with shape [3,3,1,8] needs a
        // bias of 8.
        out.push_back({fmt::format("{}.bias", base), XasrVectorLen{dims.back()}});
    }
    const std::uint64_t d0 = m.encoder_dims[0];
    out.push_back({"encoder_embed.out.weight", XasrExact{{2432, d0}}});
    out.push_back({"encoder_embed.out.bias", XasrVectorLen{d0}});
    out.push_back({"encoder_embed.out_norm.bias", XasrVectorLen{d0}});
    out.push_back({"encoder_embed.out_norm.log_scale", XasrVectorLen{1}});
    for (std::uint64_t s = 0; s < m.num_stacks; ++s) {
        const std::uint64_t d = m.encoder_dims[s], k = m.cnn_module_kernels[s];
        // Stack 0 has neither a downsample nor an out_combiner tensor, so requiring them there
        // would refuse a good pack.
        if (s > 0) {
            out.push_back({fmt::format("encoder.encoders.{}.downsample.bias", s), XasrVectorLen{m.downsampling_factors[s]}});
            out.push_back({fmt::format("encoder.encoders.{}.out_combiner.bypass_scale", s), XasrVectorLen{d}});
        }
        for (std::uint64_t l = 0; l < m.num_encoder_layers[s]; ++l) {
            const std::string p = xasr_layer_prefix(s, l);
            for (const char* module : {"feed_forward1", "feed_forward2", "feed_forward3"}) add_linear_pair(out, p + "." + module, d);
            // The output width is left open here and for linear_pos: head counts and head
            // dimensions take no part in this enumeration, so a wrong one is not caught by these
            // shapes.
            out.push_back({p + ".self_attn_weights.in_proj.weight", XasrMatrixInputDim{d}});
            out.push_back({p + ".self_attn_weights.in_proj.bias", XasrRank{1}});
            out.push_back({p + ".self_attn_weights.linear_pos.weight", XasrRank{2}});
            for (const char* module : {"self_attn1", "self_attn2"}) add_linear_pair(out, p + "." + module, d);
            out.push_back({p + ".nonlin_attention.in_proj.weight", XasrMatrixInputDim{d}});
            out.push_back({p + ".nonlin_attention.in_proj.bias", XasrRank{1}});
            out.push_back({p + ".nonlin_attention.out_proj.weight", XasrMatrixOutputDim{d}});
            out.push_back({p + ".nonlin_attention.out_proj.bias", XasrVectorLen{d}});
            for (const char* module : {"conv_module1", "conv_module2"}) {
                const std::string c = p + "." + module;
                out.push_back({c + ".in_proj.weight", XasrExact{{d, 2 * d}}});
                out.push_back({c + ".in_proj.bias", XasrVectorLen{2 * d}});
                // The causal kernel is half of k rounded up, since the integer division rounds
                // down: k = 31 gives 31 - 15 = 16 taps, while the chunkwise kernel keeps all 31.
                out.push_back({c + ".depthwise_conv.causal_conv.weight", XasrExact{{k - k / 2, 1, d}}});
                out.push_back({c + ".depthwise_conv.causal_conv.bias", XasrVectorLen{d}});
                out.push_back({c + ".depthwise_conv.chunkwise_conv.weight", XasrExact{{k, 1, d}}});
                out.push_back({c + ".depthwise_conv.chunkwise_conv.bias", XasrVectorLen{d}});
                out.push_back({c + ".depthwise_conv.chunkwise_conv_scale", XasrExact{{2, d, k}}});
                out.push_back({c + ".out_proj.weight", XasrExact{{d, d}}});
                out.push_back({c + ".out_proj.bias", XasrVectorLen{d}});
            }
            out.push_back({p + ".norm.bias", XasrVectorLen{d}});
            out.push_back({p + ".norm.log_scale", XasrVectorLen{1}});
            out.push_back({p + ".bypass.bypass_scale", XasrVectorLen{d}});
            out.push_back({p + ".bypass_mid.bypass_scale", XasrVectorLen{d}});
        }
    }
    const std::uint64_t j = m.joiner_dim, v = m.vocab_size;
    out.push_back({"encoder.downsample_output.bias", XasrVectorLen{m.downsampling_factors.back()}});
    out.push_back({"decoder.embedding.weight", XasrExact{{j, v}}});
    // With a joiner_dim of 512 and a context of 2 the shape is [2,4,512], from 512 / 128 = 4
    // channels per group. The division truncates, so the shape describes a grouped convolution
    // only when joiner_dim is a multiple of the group count.
    out.push_back({"decoder.conv.weight", XasrExact{{m.decoder_context_size, j / kXasrDecoderConvGroups, j}}});
    // The input side is the widest stack's dimension, not the last stack's.
    out.push_back({"joiner.encoder_proj.weight", XasrExact{{m.max_encoder_dim(), j}}});
    out.push_back({"joiner.encoder_proj.bias", XasrVectorLen{j}});
    out.push_back({"joiner.decoder_proj.weight", XasrExact{{j, j}}});
    out.push_back({"joiner.decoder_proj.bias", XasrVectorLen{j}});
    out.push_back({"joiner.output_linear.weight", XasrExact{{j, v}}});
    out.push_back({"joiner.output_linear.bias", XasrVectorLen{v}});
    return out;
}

XasrContractMap xasr_runtime_contract_map(const XasrZipformerMetadata& metadata) {
    XasrContractMap map;
    for (auto& r : xasr_runtime_tensor_requirements(metadata)) {
        // emplace keeps an existing entry, so two long names that compact to one key would
        // silently lose a requirement without the assertion. A new entry in the compaction table
        // can cause such a clash.
        const bool inserted = map.emplace(compact_xasr_tensor_name(r.name), std::move(r.expectation)).second;
        VESTRAL_ASSERT(inserted, "requirement names are unique per the contract enumeration");
    }
    return map;
}

// Takes the compact name. A vector length is refused as well, even though it fixes its shape: just
// the XasrExact alternative counts as exact.
std::expected<std::vector<std::uint64_t>, std::string> xasr_contract_exact_shape(const XasrContractMap& contract, std::string_view name) {
    auto it = contract.find(name);
    if (it == contract.end()) return std::unexpected(fmt::format("tensor '{}' is not part of the xasr-zipformer runtime contract", name));
    if (const auto* exact = std::get_if<XasrExact>(&it->second)) return exact->dims;
    return std::unexpected(fmt::format("tensor '{}' contract shape is not exact: {}", name, describe_xasr_tensor_expectation(it->second)));
}

// An empty optional means the pack passed. Shapes are compared through the index alone, without
// reading tensor data, and tensors beyond the required ones are not looked at.
std::optional<std::string> validate_xasr_runtime_pack(const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index) {
    auto m = read_xasr_metadata(metadata);
    if (!m) return registry::runtime_contract_error("xasr-zipformer", m.error().to_string());
    // Has to precede the enumeration, whose loops and indexes take their bounds from these values.
    if (auto refused = xasr_geometry_refusal(*m)) return refused;
    for (const XasrTensorRequirement& r : xasr_runtime_tensor_requirements(*m)) {
        const std::string name = compact_xasr_tensor_name(r.name);
        const ggml_runtime::GgufTensorMetadata* entry = ggml_runtime::find_gguf_tensor_entry(index, name);
        std::string failure;
        if (!entry) failure = fmt::format("xasr-zipformer missing required runtime tensor '{}'", name);
        else if (!xasr_expectation_holds(r.expectation, entry->dims)) {
            failure = fmt::format("xasr-zipformer runtime tensor '{}' has shape {}: {}", entry->name, pack_dims(entry->dims),
                                  describe_xasr_tensor_expectation(r.expectation));
        }
        if (!failure.empty()) return registry::runtime_tensor_contract_error(failure);
    }
    return registry::token_list_short_of_vocabulary(metadata, "xasr.vocab_size", m->vocab_size);
}

std::optional<std::string> xasr_runtime_contract_check(const ggml_runtime::RuntimeSource& pack) {
    return ggml_runtime::check_runtime_pack(pack, validate_xasr_runtime_pack);
}

// Names not ending in ".weight" give 5; of the rest, those starting with "encoder." give 0 and
// others 1. The dot matters: "encoder_embed.conv.0.weight" gives 1. So does the form of the name,
// since a long encoder layer name gives 0 while its compact form, such as "E0.L0.FF1.IP.weight",
// gives 1.
std::uint8_t xasr_tensor_role(std::string_view name) {
    if (name.size() < 7 || !name.ends_with(".weight")) return 5;
    return name.size() > 7 && name.starts_with("encoder.") ? 0 : 1;
}

}  // namespace vestral::models::xasr_zipformer
