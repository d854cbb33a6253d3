#pragma once
// A Moonshine checkpoint folder (config.json, tokenizer.json, model.safetensors) converted into a
// pack: the geometry from the configuration, the token table of exactly vocab_size entries, the
// tensors renamed with their dims reversed where they are matrices or kernels, f32 unless a
// quantization was asked for.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "json/record.h"
#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "packs/gguf_write.h"

namespace vestral::models::moonshine {

struct MoonshineConfigJson {
    std::uint64_t vocab_size = 0, hidden_size = 0, encoder_num_hidden_layers = 0, decoder_num_hidden_layers = 0, encoder_num_attention_heads = 0,
                  intermediate_size = 0, max_position_embeddings = 0;
    double partial_rotary_factor = 0, rope_theta = 0;
    std::uint64_t bos_token_id = 0, eos_token_id = 0;
    static constexpr auto json_record = json::record(
        "MoonshineConfigJson", json::lenient, json::field("vocab_size", &MoonshineConfigJson::vocab_size),
        json::field("hidden_size", &MoonshineConfigJson::hidden_size),
        json::field("encoder_num_hidden_layers", &MoonshineConfigJson::encoder_num_hidden_layers),
        json::field("decoder_num_hidden_layers", &MoonshineConfigJson::decoder_num_hidden_layers),
        json::field("encoder_num_attention_heads", &MoonshineConfigJson::encoder_num_attention_heads),
        json::field("intermediate_size", &MoonshineConfigJson::intermediate_size),
        json::field("max_position_embeddings", &MoonshineConfigJson::max_position_embeddings),
        json::field("partial_rotary_factor", &MoonshineConfigJson::partial_rotary_factor), json::field("rope_theta", &MoonshineConfigJson::rope_theta),
        json::field("bos_token_id", &MoonshineConfigJson::bos_token_id), json::field("eos_token_id", &MoonshineConfigJson::eos_token_id));
};

// A config.json naming both a partial rotary factor and an encoder layer count.
bool is_moonshine_checkpoint_config(std::string_view config);

// head_dim × factor truncated, made even.
std::uint64_t moonshine_rotary_dim(std::uint64_t head_dim, double factor);
// A head's width and its rotary part; refused when the heads do not divide hidden_size or the
// rotary part is empty or wider than a head.
struct MoonshineHeadGeometry {
    std::uint64_t head_dim = 0, rotary_dim = 0;
};
std::expected<MoonshineHeadGeometry, pack_import::LocalSourceImportError> moonshine_head_geometry(const MoonshineConfigJson& config);

// Positional notation, the fewest digits that read back the same, no fraction for whole values.
std::string moonshine_decimal_text(double value);

// config.json's geometry under the pack's moonshine.* keys, refused where the pack's reader would
// refuse them: checked before any tensor is converted.
std::expected<ggml_runtime::PackMetadataMap, pack_import::LocalSourceImportError> moonshine_config_keys(const MoonshineConfigJson& config);

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_moonshine_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::moonshine
