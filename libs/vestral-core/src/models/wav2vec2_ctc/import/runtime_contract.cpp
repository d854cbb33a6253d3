/*
 * Reads a pack's metadata into a runtime configuration, derives from it the tensors the pack must
 * hold, and compares those names and shapes with the pack's index. Parsing comes first because the
 * tensor list divides by the group count and loops over the layer counts, so zero and oversized
 * values have to be refused before it is built. The naming functions are also used when the
 * weights are read and quoted, which keeps the check and the load on the same names. The encoder
 * block stack is checked by separate functions that take only layer counts and a declaration.
 * Failures are returned as values, and the first one found is the one reported.
 */
#include "models/wav2vec2_ctc/import/runtime_contract.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/first_failure.h"
#include "arch/builtin_inventory.h"
#include "common/unicode_trim.h"
#include "packs/declared_layer_counts.h"
#include "packs/gguf_size_keys.h"
#include "packs/gguf_tensor_index.h"
#include "packs/pack_contract_check.h"
#include "packs/pack_metadata.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::wav2vec2_ctc {

namespace {

using ggml_runtime::MetadataEntryError;

MetadataEntryError invalid(std::string_view key, std::string message) { return {MetadataEntryError::Kind::Invalid, std::string(key), std::move(message)}; }

}  // namespace

// Surrounding whitespace is ignored but case is not: ' layer ' is accepted and 'Layer' is refused.
// The error quotes the trimmed text.
std::expected<FeatureExtractorNorm, MetadataEntryError> parse_feat_extract_norm(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed == "group") return FeatureExtractorNorm::Group;
    if (trimmed == "layer") return FeatureExtractorNorm::Layer;
    return std::unexpected(invalid("wav2vec2.feat_extract_norm", fmt::format("unknown feat_extract_norm '{}' (want 'group' or 'layer')", trimmed)));
}

// Fills the configuration through pointers held in the key tables, then checks ranges, then the
// relations between values. FirstFailure carries the run across these steps, so their order
// decides which problem a pack with several is refused for.
std::expected<Wav2Vec2CtcRuntimeConfig, MetadataEntryError> parse_wav2vec2_ctc_runtime_config(const ggml_runtime::GgufMetadata& m) {
    Wav2Vec2CtcRuntimeConfig c;
    // Each layer, and each positional layer, adds its tensors to the list the pack check builds.
    const ggml_runtime::GgufSizeKey geometry[] = {
        {"wav2vec2.n_layers", &c.n_layers, ggml_runtime::kPackLayerCeiling},
        {"wav2vec2.hidden_size", &c.hidden_size},
        {"wav2vec2.n_heads", &c.n_heads},
        {"wav2vec2.head_dim", &c.head_dim},
        {"wav2vec2.ffn_dim", &c.ffn_dim},
        {"wav2vec2.vocab_size", &c.vocab_size},
        {"wav2vec2.num_conv_pos_embeddings", &c.num_conv_pos_embeddings},
        {"wav2vec2.num_conv_pos_embedding_groups", &c.num_conv_pos_embedding_groups},
    };
    constexpr std::string_view kBlank = "ctc.blank_token_id";
    // The blank id has its own table because its field is 32 bits wide, while the geometry entries
    // point to 64-bit fields. Zero is a valid id, so it is also kept out of the positive-size
    // check on the geometry table.
    const ggml_runtime::GgufTokenIdKey blank[] = {{kBlank, &c.blank_token_id}};
    FirstFailure<MetadataEntryError> run;
    run.take(ggml_runtime::read_gguf_size_entries(m, geometry, blank));
    // Without this entry the norm stays at Group. An entry with unknown text is refused and does
    // not fall back to the default.
    if (const std::string* norm = ggml_runtime::metadata_string_value(m, "wav2vec2.feat_extract_norm")) {
        if (auto parsed = run.take([&] { return parse_feat_extract_norm(*norm); }); run) c.feat_extract_norm = parsed;
    }
    // An absent key, or one of another form than unsigned, takes the default.
    const std::pair<std::string_view, std::uint64_t> flags[] = {
        {"wav2vec2.do_stable_layer_norm", 0}, {"wav2vec2.conv_bias", 0}, {"wav2vec2.pos_conv_depth", 1}, {"wav2vec2.do_normalize", 1}};
    std::uint64_t read[std::size(flags)] = {};
    // read[i] belongs to flags[i], and the assignments below pick values by position, so a
    // reordered or inserted flag needs the indices changed with it.
    for (std::size_t i = 0; i < std::size(flags); ++i) read[i] = run.take([&] { return ggml_runtime::optional_metadata_u64(m, flags[i].first); }).value_or(flags[i].second);
    c.do_stable_layer_norm = read[0] != 0;
    c.conv_bias = read[1] != 0;
    // A stored depth of 0 is raised to 1, so the configuration always describes at least one
    // positional layer.
    c.pos_conv_depth = std::max<std::uint64_t>(read[2], 1);
    c.do_normalize = read[3] != 0;
    // The table still points into c, so this checks the values just read. It has to come before
    // the modulo by the group count below.
    run.then([&] { return ggml_runtime::check_gguf_sizes(geometry); });
    // The depth is not in the geometry table, since it has a default, so its ceiling is applied
    // here. It bounds the number of positional tensors listed later.
    run.then([&] { return ggml_runtime::check_metadata_value_ceiling(c.pos_conv_depth, ggml_runtime::kPackLayerCeiling, "wav2vec2.pos_conv_depth"); });
    if (!run) return std::move(run).failure();
    // Every geometry value is positive from here.
    run.refuse_if(c.blank_token_id >= c.vocab_size,
                  [&] { return invalid(kBlank, fmt::format("blank {} out of range for vocab_size {}", c.blank_token_id, c.vocab_size)); });
    std::uint64_t width = 0;
    // The overflow test comes first because a wrapped product could happen to equal hidden_size.
    // For example, 12 heads of 64 match a hidden size of 768, while 12 heads of 60 give 720 and
    // are refused.
    const bool width_differs = __builtin_mul_overflow(c.n_heads, c.head_dim, &width) || width != c.hidden_size;
    run.refuse_if(width_differs, [&] {
        return invalid("wav2vec2.head_dim", fmt::format("head_dim {} * n_heads {} != hidden_size {}", c.head_dim, c.n_heads, c.hidden_size));
    });
    // Padding an even kernel by half its width on both sides yields one frame too many, which is
    // the frame the crop takes off: 128 passes, 127 does not. The rule applies to a single layer
    // only, so a stack of two or more may use odd kernels.
    run.refuse_if(c.num_conv_pos_embeddings % 2 != 0 && c.pos_conv_depth == 1, [&] {
        return invalid("wav2vec2.num_conv_pos_embeddings", fmt::format("num_conv_pos_embeddings {} must be even for the SamePad crop", c.num_conv_pos_embeddings));
    });
    // The positional kernel's middle dimension is hidden_size / groups, so a remainder would be
    // silently lost there. 768 with 16 groups gives 48.
    run.refuse_if(c.hidden_size % c.num_conv_pos_embedding_groups != 0, [&] {
        return invalid("wav2vec2.num_conv_pos_embedding_groups",
                       fmt::format("hidden_size {} not divisible by groups {}", c.hidden_size, c.num_conv_pos_embedding_groups));
    });
    return std::move(run).result(c);
}

std::string wav2vec2_extractor_name(std::uint64_t layer, std::string_view part) { return fmt::format("enc.fe.{}.{}", layer, part); }

// Pairs come in layer order, weight before bias. Depths 0 and 1 both give the one unindexed pair;
// depth 2 gives enc.posconv.0 and enc.posconv.1, never the unindexed names.
std::vector<std::pair<std::string, std::string>> wav2vec2_positional_names(std::uint64_t depth) {
    if (depth < 2) return {{"enc.posconv.weight", "enc.posconv.bias"}};
    std::vector<std::pair<std::string, std::string>> names;
    for (std::uint64_t d = 0; d < depth; ++d) names.emplace_back(fmt::format("enc.posconv.{}.weight", d), fmt::format("enc.posconv.{}.bias", d));
    return names;
}

std::string wav2vec2_layer_name(std::uint64_t layer, std::string_view suffix) { return fmt::format("enc.blk.{}.{}", layer, suffix); }

// Expects a configuration that came through the parser: a group count of zero would divide by zero
// here, and the layer counts set the length of the list.
std::vector<RequiredTensor> wav2vec2_required_tensors(const Wav2Vec2CtcRuntimeConfig& c) {
    const std::uint64_t h = c.hidden_size, f = c.ffn_dim, v = c.vocab_size, k = c.num_conv_pos_embeddings, ch = kExtractorChannels;
    std::vector<RequiredTensor> out;
    for (std::uint64_t j = 0; j < kExtractorLayers; ++j) {
        // The first convolution takes the single waveform channel, so its shape is {10, 1, 512};
        // the second is {3, 512, 512}.
        out.push_back({wav2vec2_extractor_name(j, "conv.weight"), {kExtractorKernels[j], j == 0 ? 1 : ch, ch}});
        if (c.conv_bias) out.push_back({wav2vec2_extractor_name(j, "conv.bias"), {ch}});
        // In the Group form only layer 0 carries a norm; in the Layer form all seven layers do.
        if (j == 0 || c.feat_extract_norm == FeatureExtractorNorm::Layer) {
            out.push_back({wav2vec2_extractor_name(j, "gn.weight"), {ch}});
            out.push_back({wav2vec2_extractor_name(j, "gn.bias"), {ch}});
        }
    }
    out.push_back({"enc.fp.norm.weight", {ch}});
    out.push_back({"enc.fp.norm.bias", {ch}});
    out.push_back({"enc.fp.proj.weight", {ch, h}});
    out.push_back({"enc.fp.proj.bias", {h}});
    for (const auto& [weight, bias] : wav2vec2_positional_names(c.pos_conv_depth)) {
        // With a kernel of 128, a hidden size of 768 and 16 groups this is {128, 48, 768}. Every
        // layer of a stack has the same shape.
        out.push_back({weight, {k, h / c.num_conv_pos_embedding_groups, h}});
        out.push_back({bias, {h}});
    }
    out.push_back({"enc.norm.weight", {h}});
    out.push_back({"enc.norm.bias", {h}});
    // In the order of the registry's suffixes: q, k, v and out (weight, bias), attention norm, up,
    // down, final norm.
    const std::vector<std::uint64_t> square{h, h}, row{h};
    // Sixteen shapes matched to the registry's suffixes by position, so a change of order or
    // length on either side must be made on both. Input width comes first: with h 768 and f 3072
    // the up matrix is {768, 3072} and the down matrix {3072, 768}.
    const std::vector<std::uint64_t> layer_dims[] = {square, row, square, row, square, row, square, row, row, row, {h, f}, {f}, {f, h}, row, row, row};
    const auto suffixes = registry::wav2vec2_layer_tensor_suffixes();
    for (std::uint64_t i = 0; i < c.n_layers; ++i) {
        for (std::size_t s = 0; s < std::size(layer_dims); ++s) out.push_back({wav2vec2_layer_name(i, suffixes[s].suffix), layer_dims[s]});
    }
    out.push_back({"ctc.head.weight", {h, v}});
    out.push_back({"ctc.head.bias", {v}});
    return out;
}

// Returns nothing when the pack fits, otherwise the message for the first mismatch. Only the
// required tensors are looked up, so additional ones in the index do not cause a refusal.
std::optional<std::string> check_wav2vec2_ctc_pack_contract(const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index) {
    auto config = parse_wav2vec2_ctc_runtime_config(metadata);
    if (!config) return registry::runtime_contract_error(kWav2Vec2Architecture, config.error().to_string());
    for (const RequiredTensor& t : wav2vec2_required_tensors(*config)) {
        const auto* entry = ggml_runtime::find_gguf_tensor_entry(index, t.name);
        if (!entry) return registry::runtime_tensor_contract_error(fmt::format("wav2vec2-ctc missing required runtime tensor '{}'", t.name));
        // The comparison is exact in order and in number of dimensions; an equal element count in
        // another layout is not enough.
        if (entry->dims != t.dims) {
            return registry::runtime_tensor_contract_error(
                fmt::format("wav2vec2-ctc runtime tensor '{}' has shape {}: expected shape {}", t.name, ggml_runtime::format_dims(entry->dims), ggml_runtime::format_dims(t.dims)));
        }
    }
    return registry::token_list_short_of_vocabulary(metadata, "wav2vec2.vocab_size", config->vocab_size);
}

std::optional<std::string> check_wav2vec2_ctc_runtime_contract(const ggml_runtime::RuntimeSource& pack) {
    return ggml_runtime::check_runtime_pack(pack, check_wav2vec2_ctc_pack_contract);
}

// Takes the declaration as an argument, so it can be checked against any declaration, including
// none; the overload below supplies the built-in one.
std::expected<void, std::string> check_wav2vec2_ctc_block_stack(const std::optional<registry::BlockStackDeclaration>& declaration,
                                                                std::uint64_t pack_layers, std::uint64_t bound_layers) {
    const registry::BlockStackHook hook{"enc.blk", bound_layers, arch::BlockKind::Wav2Vec2PostNormEncoderLayer, "wav2vec2.n_layers"};
    auto ok = registry::check_block_stack_descriptor(kWav2Vec2Architecture, declaration, arch::StageRole::Encoder, arch::OrchestrationShape::Ctc, hook,
                                                     pack_layers);
    if (!ok) return std::unexpected("wav2vec2-ctc encoder block-stack descriptor mismatch: " + ok.error().debug());
    return {};
}

std::expected<void, std::string> check_wav2vec2_ctc_block_stack(std::uint64_t pack_layers, std::uint64_t bound_layers) {
    const arch::BuiltinArchitectureDescriptor* d = arch::find_builtin_descriptor(kWav2Vec2Architecture);
    std::optional<registry::BlockStackDeclaration> declaration;
    // The declaration stays empty when there is no descriptor, or when the descriptor has neither
    // an encoder nor a decoder stack. The registry check then receives an empty optional.
    if (d != nullptr && (d->encoder_stack || d->decoder_stack)) declaration = registry::BlockStackDeclaration{d->orchestration_shape, d->encoder_stack, d->decoder_stack};
    return check_wav2vec2_ctc_block_stack(declaration, pack_layers, bound_layers);
}

// Goes by the name alone, not by the shape: enc.blk.0 names ending in .weight give 0,
// ctc.head.weight gives 1, and a bias gives 5.
std::uint8_t classify_wav2vec2_tensor_role(std::string_view name) {
    if (name.size() < 7 || !name.ends_with(".weight")) return 5;
    return name.starts_with("enc.") ? 0 : 1;
}

}  // namespace vestral::models::wav2vec2_ctc
