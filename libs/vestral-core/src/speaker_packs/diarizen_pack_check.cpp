/*
 * Holds the exact contract a DiariZen pack must meet and tests a pack against it. Metadata goes
 * first: fixed text and number keys, then the WavLM configuration parsed from JSON. Only when that
 * passes is the tensor index compared, by its set of names and then by shape and storage type. The
 * expected tensors are derived from the configuration and the head geometry instead of being
 * listed. The tables that drive the check also produce the metadata for a conversion, so the two
 * sides change together.
 */
#include "speaker_packs/diarizen_pack_check.h"

#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vestral::speaker_packs {
namespace {

using Dims = std::vector<std::uint64_t>;
using K = DiariZenError::Kind;

constexpr std::string_view kConfigKey = "diarizen.wavlm_config_json";
// Appears only in the mismatch message; the comparison itself uses the derived map, so a change to
// the tensor set must change this number too. It adds up as 7 head tensors, 22 for the feature
// extractor, 4 for the projection, 4 shared by the transformer, 24 * 8 = 192 for its layers, 20 *
// 11 + 1 = 221 for attention and 4 * 36 = 144 for the conformer.
constexpr std::uint64_t kTensorCount = 594;

DiariZenError error(K kind, std::string message) { return DiariZenError{kind, std::move(message)}; }

DiariZenError metadata_mismatch(std::string_view key, std::string_view expected, std::string_view got) {
    return error(K::MetadataMismatch, fmt::format("DiariZen metadata '{}' mismatch: expected {}, got {}", key, expected, got));
}

DiariZenError missing_metadata(std::string_view key) {
    return error(K::MissingMetadata, fmt::format("DiariZen pack is missing metadata key '{}'", key));
}

struct TextKey {
    std::string_view key, value;
};
struct U32Key {
    std::string_view key;
    std::uint32_t value;
};

// Checked from top to bottom, so a pack of another architecture is reported by its architecture
// key first.
constexpr std::array<TextKey, 8> kTextKeys{{
    {"general.architecture", "diarizen-wavlm-conformer-segmentation"},
    {"vestral.model.family", "diarizen-segmentation"},
    {"vestral.model.architecture", "diarizen-wavlm-conformer-segmentation"},
    {"vestral.model.id", "diarizen-large-s80-v2"},
    {"vestral.quantization", "fp16"},
    {"diarizen.upstream_model_id", "BUT-FIT/diarizen-wavlm-large-s80-md-v2"},
    {"diarizen.upstream_revision", "f27b9ffbedcf422856d104ecee9b94be37ea578e"},
    {"diarizen.tensor_schema", "compact-v2"},
}};

// At 16000 Hz the window is 16 s, the step 1.6 s and an output frame 20 ms. The 16 classes are the
// subsets of 4 speakers, 2^4 with the empty one, since all 4 may speak at once.
constexpr std::array<U32Key, 8> kU32Keys{{
    {"diarizen.sample_rate", 16000},
    {"diarizen.window_samples", 256000},
    {"diarizen.window_step_samples", 25600},
    {"diarizen.output_frame_stride_samples", 320},
    {"diarizen.local_speakers", 4},
    {"diarizen.max_simultaneous_speakers", 4},
    {"diarizen.powerset_classes", 16},
    {"diarizen.median_filter_frames", 11},
}};

// No source prefix is the start of another, so the order of the rules does not affect the result.
// A new rule that breaks this would have to stand before the shorter prefix.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPrefixRules{{
    {"wavlm_model.feature_extractor.", "dz.fe."},
    {"wavlm_model.encoder.feature_projection.", "dz.fp."},
    {"wavlm_model.encoder.transformer.", "dz.tr."},
    {"conformer.conformer_layer.", "dz.cf."},
}};

WavLmConfig build_expected_config() {
    WavLmConfig c;
    c.conv_channels = {512, 153, 224, 255, 302, 368, 211};
    c.conv_kernels = {10, 3, 3, 3, 3, 2, 2};
    c.conv_strides = {5, 2, 2, 2, 2, 2, 2};
    // One list per transformer layer, naming the heads that are left out of 16. An empty list
    // means the layer has no attention at all, as for layers 9, 12, 16 and 17 counted from 0.
    c.remaining_heads = {{1, 2, 4, 5, 6}, {9, 10, 14}, {0, 1, 2, 4, 5, 7}, {1, 4, 7, 12, 13, 14}, {0, 2, 3, 4, 13}, {1, 7, 13, 14, 15},
                         {11, 13, 15},    {2, 3, 4, 8, 15}, {2, 5, 6, 15}, {},                 {0, 1},            {1, 3, 5, 12},
                         {},              {4, 7, 11},    {6, 9},           {11},               {},                {},
                         {14},            {5, 15},       {0, 2, 8, 11, 13, 15}, {0, 1, 3, 4, 5, 6, 7, 10, 13},
                         {0, 1, 3, 6, 7, 9, 10, 11, 12, 14}, {1, 2, 3, 4, 7, 13, 14, 15}};
    // The length of this list sets the number of transformer layers, 24, and has to agree with the
    // number of head lists above.
    c.ffn_dims = {1092, 925, 759, 646, 745, 615, 684, 958, 286, 294, 406, 377,
                  463,  542, 298, 236, 96,  104, 134, 211, 473, 1011, 1770, 1316};
    c.hidden_size = 1024;
    c.total_heads = 16;
    c.head_dim = 64;
    c.relative_position_buckets = 320;
    c.relative_position_max_distance = 800;
    c.extractor_norm = "layer_norm";
    c.normalize_waveform = true;
    c.encoder_layer_norm_first = true;
    c.transformer_layer_norm_first = false;
    return c;
}

}  // namespace

const WavLmConfig& expected_wavlm_config() {
    // Built on the first call and kept until the program ends, so callers may hold the reference;
    // the language makes this initialization thread-safe.
    static const WavLmConfig config = build_expected_config();
    return config;
}

std::string wavlm_config_text(const WavLmConfig& c) {
    // The head lists are nested, so each layer is turned into text before the outer join; a layer
    // without heads shows as [].
    std::vector<std::string> heads;
    for (const auto& layer : c.remaining_heads) heads.push_back(fmt::format("[{}]", fmt::join(layer, ", ")));
    return fmt::format(
        "WavLmConfig {{ conv_channels: [{}], conv_kernels: [{}], conv_strides: [{}], remaining_heads: [{}], ffn_dims: [{}], "
        "hidden_size: {}, total_heads: {}, head_dim: {}, relative_position_buckets: {}, relative_position_max_distance: {}, "
        "extractor_norm: \"{}\", normalize_waveform: {}, encoder_layer_norm_first: {}, transformer_layer_norm_first: {} }}",
        fmt::join(c.conv_channels, ", "), fmt::join(c.conv_kernels, ", "), fmt::join(c.conv_strides, ", "), fmt::join(heads, ", "),
        fmt::join(c.ffn_dims, ", "), c.hidden_size, c.total_heads, c.head_dim, c.relative_position_buckets,
        c.relative_position_max_distance, c.extractor_norm, c.normalize_waveform, c.encoder_layer_norm_first,
        c.transformer_layer_norm_first);
}

std::string diarizen_compact_tensor_name(std::string_view upstream) {
    for (const auto& [from, to] : kPrefixRules) {
        // Only the leading prefix is replaced:
        // "wavlm_model.encoder.transformer.layers.0.layer_norm.bias" becomes
        // "dz.tr.layers.0.layer_norm.bias". Names such as "classifier.bias" match no rule and pass
        // through unchanged.
        if (upstream.starts_with(from)) return std::string(to) + std::string(upstream.substr(from.size()));
    }
    return std::string(upstream);
}

std::map<std::string, Dims> diarizen_expected_tensors() { return diarizen_expected_tensors(expected_wavlm_config(), {}); }

// Walks the network in upstream names and lets the helper below shorten them. The convolution and
// layer loops index conv_kernels and remaining_heads without a check, so these need at least as
// many entries as conv_channels and ffn_dims.
std::map<std::string, Dims> diarizen_expected_tensors(const WavLmConfig& c, const DiariZenHeadGeometry& h) {
    const std::uint64_t hidden = c.hidden_size, features = c.conv_channels.empty() ? 0 : c.conv_channels.back();
    const std::uint64_t d = h.model_width;
    std::map<std::string, Dims> out;
    // The one place where names are compacted, so the code below has to pass full upstream names.
    // A name added twice would keep its first shape.
    const auto add = [&out](const std::string& upstream, Dims dims) { out.emplace(diarizen_compact_tensor_name(upstream), std::move(dims)); };
    const auto bias_weight = [&add](const std::string& prefix, const Dims& dims) {
        add(prefix + ".bias", dims);
        add(prefix + ".weight", dims);
    };
    add("classifier.bias", {h.classes});
    // A linear weight is given as {inputs, outputs}, here {256, 16} by default.
    add("classifier.weight", {d, h.classes});
    add("lnorm.bias", {d});
    add("lnorm.weight", {d});
    add("proj.bias", {d});
    add("proj.weight", {hidden, d});
    // One weight more than there are layers: 24 layers give 25.
    add("weight_sum.weight", {c.ffn_dims.size() + 1});

    for (std::size_t i = 0; i < c.conv_channels.size(); ++i) {
        const std::string layer = fmt::format("wavlm_model.feature_extractor.conv_layers.{}", i);
        // The first convolution reads the waveform as a single channel, each later one the
        // channels of its predecessor; layer 1 thus has the weight shape {3, 512, 153}.
        const std::uint64_t input = i == 0 ? 1 : c.conv_channels[i - 1];
        add(layer + ".conv.weight", {c.conv_kernels[i], input, c.conv_channels[i]});
        bias_weight(layer + ".layer_norm", {c.conv_channels[i]});
    }
    add("wavlm_model.feature_extractor.dummy_weight", {features});

    bias_weight("wavlm_model.encoder.feature_projection.layer_norm", {features});
    add("wavlm_model.encoder.feature_projection.projection.bias", {hidden});
    add("wavlm_model.encoder.feature_projection.projection.weight", {features, hidden});

    bias_weight("wavlm_model.encoder.transformer.layer_norm", {hidden});
    add("wavlm_model.encoder.transformer.pos_conv_embed.conv.bias", {hidden});
    // A grouped convolution sees only its share of the input channels: 1024 / 16 gives {128, 64,
    // 1024}. Zero groups give a zero dimension instead of a division by zero.
    add("wavlm_model.encoder.transformer.pos_conv_embed.conv.weight",
        {h.positional_kernel, h.positional_groups == 0 ? 0 : hidden / h.positional_groups, hidden});

    for (std::size_t l = 0; l < c.ffn_dims.size(); ++l) {
        const std::string layer = fmt::format("wavlm_model.encoder.transformer.layers.{}", l);
        const std::uint64_t ffn = c.ffn_dims[l];
        // Attention is as wide as the heads that remain: layer 0 keeps 5 of them, so 5 * 64 = 320
        // instead of the full 1024.
        const std::uint64_t width = c.remaining_heads[l].size() * c.head_dim;
        bias_weight(layer + ".layer_norm", {hidden});
        bias_weight(layer + ".final_layer_norm", {hidden});
        add(layer + ".feed_forward.intermediate_dense.bias", {ffn});
        add(layer + ".feed_forward.intermediate_dense.weight", {hidden, ffn});
        add(layer + ".feed_forward.output_dense.bias", {hidden});
        add(layer + ".feed_forward.output_dense.weight", {ffn, hidden});
        // This has to follow the norm and feed-forward entries, which a layer without attention
        // still has.
        if (width == 0) continue;  // every head of the layer was pruned
        const std::string attention = layer + ".attention";
        for (const char* projection : {".q_proj", ".k_proj", ".v_proj"}) {
            add(attention + projection + ".bias", {width});
            add(attention + projection + ".weight", {hidden, width});
        }
        // The output projection leads back to the full hidden size, so layers of different
        // attention width can follow one another.
        add(attention + ".out_proj.bias", {hidden});
        add(attention + ".out_proj.weight", {width, hidden});
        // Sized by the full 16 heads, not by those that remain in this layer.
        add(attention + ".gru_rel_pos_const", {1, 1, c.total_heads});
        add(attention + ".gru_rel_pos_linear.bias", {h.gate_width});
        add(attention + ".gru_rel_pos_linear.weight", {c.head_dim, h.gate_width});
        // Only the first layer lists the relative position embedding; it accounts for the single
        // extra tensor in the attention count.
        if (l == 0) add(attention + ".rel_attn_embed.weight", {c.total_heads, c.relative_position_buckets});
    }

    for (std::uint64_t layer_index = 0; layer_index < h.conformer_layers; ++layer_index) {
        const std::string layer = fmt::format("conformer.conformer_layer.{}", layer_index);
        for (const char* ffn : {".ffn1", ".ffn2"}) {
            bias_weight(layer + ffn + ".ln_norm", {d});
            add(layer + ffn + ".w_1.bias", {h.ffn_width});
            add(layer + ffn + ".w_1.weight", {d, h.ffn_width});
            add(layer + ffn + ".w_2.bias", {d});
            add(layer + ffn + ".w_2.weight", {h.ffn_width, d});
        }
        for (const char* norm : {".mha.ln_norm", ".conv.ln_norm", ".ln_norm"}) bias_weight(layer + norm, {d});
        for (const char* linear : {"linearQ", "linearK", "linearV", "linearO"}) {
            add(layer + ".mha.mha." + linear + ".bias", {d});
            add(layer + ".mha.mha." + linear + ".weight", {d, d});
        }
        // The first pointwise convolution doubles the channels, 256 to 512, and the depthwise one
        // takes 256 again, as the gated linear unit of a Conformer halves them in between.
        add(layer + ".conv.pointwise_conv1.bias", {2 * d});
        add(layer + ".conv.pointwise_conv1.weight", {1, d, 2 * d});
        add(layer + ".conv.depthwise_conv.bias", {d});
        // Depthwise means one input channel per filter, hence the 1 in {31, 1, 256}.
        add(layer + ".conv.depthwise_conv.weight", {h.conv_kernel, 1, d});
        // The running mean and variance of the batch norm are stored tensors as well, because
        // inference normalizes with them.
        for (const char* stat : {"bias", "running_mean", "running_var", "weight"}) add(layer + ".conv.bn_norm." + stat, {d});
        add(layer + ".conv.pointwise_conv2.bias", {d});
        add(layer + ".conv.pointwise_conv2.weight", {1, d, d});
    }
    return out;
}

ggml_runtime::PackMetadataMap diarizen_pack_metadata() {
    ggml_runtime::PackMetadataMap m;
    for (const auto& [key, value] : kTextKeys) ggml_runtime::put_pack_metadata_string(m, key, value);
    for (const auto& [key, value] : kU32Keys) ggml_runtime::put_pack_metadata_u32(m, key, value);
    // Written from the same object the check compares with after parsing, so a field added to the
    // JSON record is covered on both sides.
    ggml_runtime::put_pack_metadata_string(m, kConfigKey, json::to_text(expected_wavlm_config()));
    return m;
}

std::optional<DiariZenError> require_text_metadata(const ggml_runtime::GgufMetadata& metadata, std::string_view key,
                                                   std::string_view required) {
    // A null lookup result is reported as a missing key, a found value that differs as a mismatch.
    // The comparison is exact, with no trimming or case folding.
    const auto* value = ggml_runtime::metadata_string_value(metadata, key);
    if (!value) return missing_metadata(key);
    if (*value != required) return metadata_mismatch(key, required, *value);
    return std::nullopt;
}

std::optional<DiariZenError> require_u32_metadata(const ggml_runtime::GgufMetadata& metadata, std::string_view key,
                                                  std::uint32_t required) {
    // Looked up as a 32-bit unsigned value, the type diarizen_pack_metadata writes.
    const auto* value = ggml_runtime::find_metadata_value<std::uint32_t>(metadata, key);
    if (!value) return missing_metadata(key);
    if (*value != required) return metadata_mismatch(key, std::to_string(required), std::to_string(*value));
    return std::nullopt;
}

std::optional<DiariZenError> check_diarizen_metadata(const ggml_runtime::GgufMetadata& metadata) {
    for (const auto& [key, value] : kTextKeys) {
        if (auto e = require_text_metadata(metadata, key, value)) return e;
    }
    for (const auto& [key, value] : kU32Keys) {
        if (auto e = require_u32_metadata(metadata, key, value)) return e;
    }
    const auto* json = ggml_runtime::metadata_string_value(metadata, kConfigKey);
    if (!json) return missing_metadata(kConfigKey);
    // Compared as a parsed configuration and not as text, so spacing and key order in the JSON do
    // not matter.
    auto config = json::from_text<WavLmConfig>(*json);
    if (!config) {
        return error(K::MetadataJson, fmt::format("DiariZen metadata '{}' contains invalid JSON: {}", kConfigKey, config.error().to_string()));
    }
    if (*config != expected_wavlm_config()) {
        // Both sides are rendered in the same field order, which lets a reader find the differing
        // field by comparing the two texts.
        return metadata_mismatch(kConfigKey, wavlm_config_text(expected_wavlm_config()), wavlm_config_text(*config));
    }
    return std::nullopt;
}

// Works in two passes. The name sets are compared first, so that a pack with the wrong tensors
// gets one message with the whole difference; shapes and types are looked at only once the sets
// agree.
std::optional<DiariZenError> check_diarizen_tensors(const ggml_runtime::GgufTensorIndex& index) {
    const auto expected = diarizen_expected_tensors();
    // Ordered, like the expected map, so the names in the message come out sorted.
    std::set<std::string> present;
    for (const auto& t : index.tensors()) present.insert(t.name);
    std::vector<std::string> missing;
    std::vector<std::string> unexpected;
    for (const auto& [name, dims] : expected) {
        if (!present.contains(name)) missing.push_back(name);
    }
    for (const auto& name : present) {
        if (!expected.contains(name)) unexpected.push_back(name);
    }
    if (!missing.empty() || !unexpected.empty()) {
        return error(K::TensorSetMismatch, fmt::format("DiariZen tensor set mismatch: expected {}, got {}; missing=[{}]; unexpected=[{}]",
                                                       kTensorCount, index.tensors().size(), fmt::join(missing, ", "),
                                                       fmt::join(unexpected, ", ")));
    }
    // Goes through the names in sorted order, so the same faulty pack yields the same first
    // failure whatever its tensor order.
    for (const auto& [name, dims] : expected) {
        // The set comparison has already found each name; this test keeps the pointer from being
        // used if the lookup still returns null.
        const auto* t = ggml_runtime::find_gguf_tensor_entry(index, name);
        if (!t) return error(K::MissingTensor, fmt::format("DiariZen pack is missing tensor '{}'", name));
        if (t->dims != dims) {
            return error(K::TensorShape, fmt::format("DiariZen tensor '{}' shape mismatch: expected {}, got {}", name,
                                                     ggml_runtime::format_dims(dims), ggml_runtime::format_dims(t->dims)));
        }
        // Tested tensor by tensor, so a pack may mix the two types.
        if (t->type_name != "f32" && t->type_name != "f16") {
            return error(K::TensorType, fmt::format("DiariZen tensor '{}' has unsupported type '{}'", name, t->type_name));
        }
    }
    return std::nullopt;
}

std::optional<std::string> check_diarizen_pack_contract(const ggml_runtime::GgufMetadata& metadata,
                                                        const ggml_runtime::GgufTensorIndex& index) {
    auto failure = check_diarizen_metadata(metadata);
    // Skipped after a metadata failure: a pack of another model is then reported by one wrong key
    // and not by hundreds of tensor names.
    if (!failure) failure = check_diarizen_tensors(index);
    if (!failure) return std::nullopt;
    return std::move(failure->message);
}

}  // namespace vestral::speaker_packs
