#pragma once
// A MOSS transcribe-diarize checkpoint folder (config.json, vocab.json, merges.txt,
// tokenizer.json, one safetensors shard) converted into a pack: the Whisper-style encoder as
// moss.enc.*, the adaptor as moss.adaptor.*, the Qwen3 language model as moss.llm.*, dims
// reversed, norms and biases in f32, kernels, positions and the token embedding in f16, matrices
// in f16 or quantized (the encoder's and adaptor's at most q8_0), and the byte-level BPE tables.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "models/moss_td/import/checkpoint_config.h"
#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"

namespace vestral::models::moss_td {

// config.json's geometry and bounds, checked before any shard is read.
std::expected<void, pack_import::LocalSourceImportError> check_moss_td_config(const MossConfigJson& config);

// A config.json with audio_config and text_config records.
bool is_moss_td_checkpoint_config(std::string_view config);

// 0 encoder or adaptor matrix, 1 language-model matrix, 5 not a matrix.
std::uint8_t classify_moss_tensor_role(std::string_view name);

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_moss_transcribe_diarize_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::moss_td
