#pragma once
// A FunASR-Nano source folder (funasr_nano_meta.json, model.safetensors already under the pack's
// names, the Qwen3-0.6B tokenizer folder) converted into a pack: the exact tensor set with its
// shapes, the padded token table and merges, norms, biases and FSMN kernels in f32, other matrices
// f16 or quantized, and the 23 funasr.* keys.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "models/funasr_nano/import/meta_json.h"
#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "pack_import/written_pack_check.h"

namespace vestral::models::funasr_nano {

// The LFR row width the request path feeds the encoder: 7 stacked 80-bin fbank frames.
inline constexpr std::uint64_t kFunasrNanoFeatureDim = 560;

// Name to shape (outermost first, as the checkpoint stores it), in byte order of the names.
using FunasrNanoTensorShapes = std::map<std::string, std::vector<std::uint64_t>, std::less<>>;

// A folder holding the metadata document and the checkpoint.
bool is_funasr_nano_checkpoint_folder(const std::filesystem::path& folder);

// `check_tokenizer` loads the written pack's tokenizer as a request would; its refusal removes the pack.
std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_funasr_nano_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request, const pack_import::WrittenPackCheck& check_tokenizer);

}  // namespace vestral::models::funasr_nano
