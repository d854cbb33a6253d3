#pragma once
// A FireRed AED checkpoint folder (model.safetensors, dict.txt, cmvn.txt) converted into a pack:
// the geometry from tensor shapes, the tensors renamed to enc.* and dec.* with their layouts and
// element types, the CMVN vectors, the mel filterbank and the firered.* keys.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "pack_import/checkpoint_files.h"
#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "packs/owned_pack_tensor.h"

namespace vestral::models::firered_aed {

// Appends the CMVN vectors and `firered.mel_filters`: `n_mels` HTK mel-axis bands over 257 bins,
// band-major, F32 [n_mels, 257]; the FireRed LLM import appends the same.
void append_firered_frontend_tensors(std::vector<ggml_runtime::OwnedPackTensor>& tensors, const pack_import::CmvnStats& cmvn, std::uint64_t n_mels);

// A folder holding the three files the import reads.
bool is_firered_aed_checkpoint_folder(const std::filesystem::path& folder);

// Role 0 for an encoder matrix ("enc." … ".weight"), 1 for any other matrix, 5 otherwise.
std::uint8_t classify_encoder_decoder_tensor_role(std::string_view name);

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_firered_aed_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::firered_aed
