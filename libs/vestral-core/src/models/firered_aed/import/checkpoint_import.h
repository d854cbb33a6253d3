#pragma once
// A FireRed AED checkpoint folder (model.safetensors, dict.txt, cmvn.txt) converted into a pack:
// the geometry from tensor shapes, the tensors renamed to enc.* and dec.* with their layouts and
// element types, the CMVN vectors, the mel filterbank and the firered.* keys.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "packs/gguf_write.h"

namespace vestral::models::firered_aed {

// The pack's `firered.mel_filters`: D HTK mel-axis bands over 257 bins, band-major, F32 [D, 257].
struct FireRedMelFilters {
    std::vector<std::uint64_t> dims;
    std::vector<unsigned char> bytes;
};
FireRedMelFilters build_firered_mel_filters_tensor(std::uint64_t n_mels);

// A folder holding the three files the import reads.
bool is_firered_aed_checkpoint_folder(const std::filesystem::path& folder);

// Role 0 for an encoder matrix ("enc." … ".weight"), 1 for any other matrix, 5 otherwise.
std::uint8_t classify_encoder_decoder_tensor_role(std::string_view name);

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_firered_aed_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::firered_aed
