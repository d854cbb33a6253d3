#pragma once
// A Granite Speech checkpoint folder (config.json, the sharded safetensors with its index,
// vocab.json, an optional added_tokens.json and merges.txt) converted into one pack: every indexed
// tensor in name order (vectors f32, matrices f16 with their sizes swapped, the Q-Former layers
// shortened to "projector.qf."), the id-indexed token table, the merges and the granite_speech.*
// keys as decimal text.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "models/granite_speech/import/checkpoint_config.h"
#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "packs/gguf_write.h"

namespace vestral::models::granite_speech {

// "projector.qformer.encoder.layer.{rest}" becomes "projector.qf.{rest}"; other names are kept.
std::string granite_speech_pack_tensor_name(std::string_view checkpoint_name);
// The pack dims (innermost first) of a checkpoint shape; the 1x1 up/down convolutions of the
// conformer's conv module drop their unit axis and are laid out as the matrices they are; a
// scalar becomes one element.
std::vector<std::uint64_t> granite_speech_pack_dims(std::string_view checkpoint_name, const std::vector<std::uint64_t>& shape);

// A config.json with a projector_config record beside the shard index (a Granite folder also has
// encoder_config, which Parakeet's reading would claim).
bool is_granite_speech_checkpoint_folder(const std::filesystem::path& folder);

// config.json's sizes as the pack's decimal keys and its factors as f32 or f64 text; refused when a
// size does not fit 32 bits.
std::expected<void, pack_import::LocalSourceImportError> put_granite_speech_config_keys(ggml_runtime::PackMetadataMap& metadata,
                                                                                     const GraniteSpeechConfigJson& config);

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_granite_speech_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::granite_speech
