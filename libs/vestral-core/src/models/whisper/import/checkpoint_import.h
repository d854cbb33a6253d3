#pragma once
// Converting a local Whisper checkpoint folder (config.json, tokenizer files, model.safetensors)
// into a runtime pack of architecture "whisper-encoder-decoder".
//
// Layout convention: a pack tensor's payload is always the checkpoint's row-major bytes, or
// their f16 or block-quantised form; the converter never transposes data. Only the dims label
// (ggml order, innermost first) is either the checkpoint shape reversed (then dims[0] is the
// row length, the input width of a linear weight) or the checkpoint shape kept.
//   encoder linear weights        F16 or Q8_0, reversed
//   decoder layer linear weights  F16 kept; Q8_0/Q3_K/Q4_K reversed when quantised
//   token embedding               F16, reversed
//   untied output projection      as the token embedding, or as a decoder weight when quantised
//   conv1/conv2 kernels           F16, kept
//   everything else               copied F32/F16, kept
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/whisper/import/checkpoint_json.h"
#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "pack_import/safetensors.h"
#include "packs/gguf_write.h"
#include "packs/owned_pack_tensor.h"
#include "packs/runtime_source.h"

namespace vestral::models::whisper {

inline constexpr std::string_view kWhisperArchitectureId = "whisper-encoder-decoder";

struct WhisperImportOutcome {
    ggml_runtime::RuntimeSource pack;  // the committed pack, under output_path
    std::filesystem::path output_path;
    std::string model_id;
};

// Reads and parses `file_name` (config.json) of the folder; read and parse failures carry the path.
std::expected<WhisperConfigJson, pack_import::LocalSourceImportError> read_whisper_config_json(const std::filesystem::path& folder,
                                                                                              std::string_view file_name);

std::expected<WhisperImportOutcome, pack_import::LocalSourceImportError> convert_local_whisper_hf_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request);

// 0 encoder matrix, 1 decoder matrix, 5 any other tensor (for the quantization floor).
std::uint8_t whisper_tensor_role(std::string_view name);

// Keeps the converter linked into every binary that holds the architecture inventory.
void whisper_import_anchor();

}  // namespace vestral::models::whisper
