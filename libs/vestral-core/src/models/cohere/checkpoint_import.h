#pragma once
// Converting a local Cohere Transcribe checkpoint folder (config.json, generation_config.json,
// tokenizer.json, model.safetensors) into a runtime pack: the 19 size keys, the token pieces in id
// order, and every tensor under its pack name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "models/cohere/checkpoint_config.h"
#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "pack_import/safetensors.h"

namespace vestral::models::cohere {

// The pieces by id; ids the vocab does not name get "<unused_{id}>".
std::expected<std::vector<std::string>, pack_import::LocalSourceImportError> cohere_checkpoint_tokens(
    const std::map<std::string, std::uint64_t>& vocab);

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_cohere_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::cohere
