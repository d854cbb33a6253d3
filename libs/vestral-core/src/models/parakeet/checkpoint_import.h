#pragma once
// Converting a local Parakeet checkpoint folder (config.json, tokenizer.json, model.safetensors)
// into a CTC or TDT runtime pack. Pack tensors keep the checkpoint's row-major bytes (or their
// f16 or block-quantised form); matrices, relative-position biases and LSTM weights carry the
// checkpoint shape reversed as their dims, everything else the shape as it stands.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/fastconformer/weights.h"
#include "models/parakeet/checkpoint_config.h"
#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "pack_import/safetensors.h"
#include "packs/gguf_write.h"
#include "packs/owned_pack_tensor.h"

namespace vestral::models::parakeet {

using fastconformer::ParakeetVariant;

enum class StorageClass : std::uint8_t { F32Only, F16Only, Quantizable };

struct MappedTensorName {
    std::string pack_name;
    StorageClass storage = StorageClass::F32Only;
};

// The pack name and storage class of a checkpoint tensor; nullopt for a name the pack does not take.
std::optional<MappedTensorName> map_parakeet_tensor_name(std::string_view checkpoint_name, ParakeetVariant variant);

// A TDT config.json's durations, blank slot and predictor depth, checked before its tensors are read.
std::expected<void, pack_import::LocalSourceImportError> check_parakeet_tdt_config(const ParakeetTdtConfigJson& config);

// config.json's values under the pack's u32 keys, with the token list; refused when one does not fit.
std::expected<ggml_runtime::PackMetadataMap, pack_import::LocalSourceImportError> build_parakeet_ctc_pack_metadata(const ParakeetConfigJson& config,
                                                                                                              std::string_view model_id,
                                                                                                              std::vector<std::string> tokens);
std::expected<ggml_runtime::PackMetadataMap, pack_import::LocalSourceImportError> build_parakeet_tdt_pack_metadata(const ParakeetTdtConfigJson& config,
                                                                                                              std::string_view model_id,
                                                                                                              std::vector<std::string> tokens);

struct ParakeetImportOutcome {
    std::filesystem::path output_path;
    std::uint32_t blank_token_id = 0;
};

std::expected<std::vector<ggml_runtime::OwnedPackTensor>, pack_import::LocalSourceImportError> map_parakeet_checkpoint_tensors(
    const pack_import::MappedSafetensorsFile& weights, ParakeetVariant variant, pack_import::ImportQuantization mode);

std::expected<ParakeetImportOutcome, pack_import::LocalSourceImportError> convert_local_parakeet_ctc_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request);
std::expected<ParakeetImportOutcome, pack_import::LocalSourceImportError> convert_local_parakeet_tdt_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::parakeet
