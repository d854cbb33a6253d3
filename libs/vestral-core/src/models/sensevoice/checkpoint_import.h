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

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_sensevoice_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::sensevoice
