#pragma once
// A SenseVoice checkpoint folder (model.safetensors, am.mvn, a SentencePiece *.bpe.model and
// config.yaml) converted into a pack the runtime reads: the geometry from the tensor shapes and
// the head count, the tensors renamed and stored f32, f16 or quantized, the CMVN vectors and the
// pieces appended.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/sensevoice/runtime_contract.h"
#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "pack_import/safetensors.h"
#include "packs/gguf_write.h"
#include "packs/owned_pack_tensor.h"
#include "packs/pack_metadata.h"

namespace vestral::models::sensevoice {

// A folder holding the four files (exactly one *.bpe.model).
bool is_sensevoice_checkpoint_folder(const std::filesystem::path& folder);

std::expected<SenseVoiceGeometry, pack_import::LocalSourceImportError> read_sensevoice_source_geometry(
    const pack_import::MappedSafetensorsFile& weights, std::uint64_t n_heads, std::uint64_t pieces);

std::expected<std::vector<ggml_runtime::OwnedPackTensor>, pack_import::LocalSourceImportError> map_sensevoice_checkpoint_tensors(
    const pack_import::MappedSafetensorsFile& weights, pack_import::ImportQuantization mode);

std::expected<ggml_runtime::PackMetadataMap, pack_import::LocalSourceImportError> build_sensevoice_pack_metadata(
    const SenseVoiceGeometry& geometry, std::string_view model_id, std::vector<std::string> pieces);

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_sensevoice_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::sensevoice
