#pragma once
// The pack check of the DiariZen speaker-segmentation architecture: the exact conversion and audio
// geometry in the metadata, the WavLM configuration the engine is built for, and the exact
// "compact-v2" tensor set with shapes, stored as f32 or f16. Reads the metadata and index only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/pack_metadata.h"

namespace vestral::speaker_packs {

struct WavLmConfig {
    std::vector<std::uint64_t> conv_channels;
    std::vector<std::uint64_t> conv_kernels;
    std::vector<std::uint64_t> conv_strides;
    std::vector<std::vector<std::uint64_t>> remaining_heads;
    std::vector<std::uint64_t> ffn_dims;
    std::uint64_t hidden_size = 0;
    std::uint64_t total_heads = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t relative_position_buckets = 0;
    std::uint64_t relative_position_max_distance = 0;
    std::string extractor_norm;
    bool normalize_waveform = false;
    bool encoder_layer_norm_first = false;
    bool transformer_layer_norm_first = false;
    friend bool operator==(const WavLmConfig&, const WavLmConfig&) = default;

    static constexpr auto json_record = json::record(
        "WavLmConfig", json::lenient, json::field("conv_channels", &WavLmConfig::conv_channels),
        json::field("conv_kernels", &WavLmConfig::conv_kernels), json::field("conv_strides", &WavLmConfig::conv_strides),
        json::field("remaining_heads", &WavLmConfig::remaining_heads), json::field("ffn_dims", &WavLmConfig::ffn_dims),
        json::field("hidden_size", &WavLmConfig::hidden_size), json::field("total_heads", &WavLmConfig::total_heads),
        json::field("head_dim", &WavLmConfig::head_dim),
        json::field("relative_position_buckets", &WavLmConfig::relative_position_buckets),
        json::field("relative_position_max_distance", &WavLmConfig::relative_position_max_distance),
        json::field("extractor_norm", &WavLmConfig::extractor_norm),
        json::field("normalize_waveform", &WavLmConfig::normalize_waveform),
        json::field("encoder_layer_norm_first", &WavLmConfig::encoder_layer_norm_first),
        json::field("transformer_layer_norm_first", &WavLmConfig::transformer_layer_norm_first));
};

// The configuration the engine is built for.
const WavLmConfig& expected_wavlm_config();
// `WavLmConfig { conv_channels: [512, ...], ..., extractor_norm: "layer_norm", ... }`
std::string wavlm_config_text(const WavLmConfig& config);

struct DiariZenError {
    enum class Kind : std::uint8_t {
        PackOpen, PackRead, MissingMetadata, MetadataMismatch, MetadataJson, MissingTensor, TensorSetMismatch, TensorShape,
        TensorType, SampleRate, WindowSamples, SystemMemory, OwnerThread, GraphStep
    };
    Kind kind;
    std::string message;  // already rendered
    const std::string& to_string() const { return message; }
};

// What the shapes say beyond the WavLM configuration: the positional convolution, the relative
// position gate, the conformer stack and the classifier (the published network's by default).
struct DiariZenHeadGeometry {
    std::uint64_t positional_kernel = 128, positional_groups = 16, gate_width = 8;
    std::uint64_t model_width = 256, ffn_width = 1024, conformer_layers = 4, conv_kernel = 31, classes = 16;
    friend bool operator==(const DiariZenHeadGeometry&, const DiariZenHeadGeometry&) = default;
};

// Upstream checkpoint name -> pack name ("wavlm_model.encoder.transformer." -> "dz.tr." and so on).
std::string diarizen_compact_tensor_name(std::string_view upstream);
// Pack name -> shape (innermost first) of every tensor of a network of that geometry.
std::map<std::string, std::vector<std::uint64_t>> diarizen_expected_tensors(const WavLmConfig& config, const DiariZenHeadGeometry& head);
// The same for the published network: the 594 tensors of "compact-v2".
std::map<std::string, std::vector<std::uint64_t>> diarizen_expected_tensors();

// The metadata of the published conversion, every key the check reads with its required value
// (the WavLM configuration as JSON).
ggml_runtime::PackMetadataMap diarizen_pack_metadata();

std::optional<DiariZenError> require_text_metadata(const ggml_runtime::GgufMetadata& metadata, std::string_view key,
                                                   std::string_view required);
std::optional<DiariZenError> require_u32_metadata(const ggml_runtime::GgufMetadata& metadata, std::string_view key,
                                                  std::uint32_t required);
std::optional<DiariZenError> check_diarizen_metadata(const ggml_runtime::GgufMetadata& metadata);
std::optional<DiariZenError> check_diarizen_tensors(const ggml_runtime::GgufTensorIndex& index);

// The registry's pack check: none when the pack passes, else the first failure's text.
std::optional<std::string> check_diarizen_pack_contract(const ggml_runtime::GgufMetadata& metadata,
                                                        const ggml_runtime::GgufTensorIndex& index);

}  // namespace vestral::speaker_packs
