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

// The 19 size keys in metadata order from config.json and generation_config.json, given the token
// embedding's rows and the tokenizer's entry count; each checked to fit 32 bits.
std::expected<std::vector<std::pair<std::string, std::uint32_t>>, pack_import::LocalSourceImportError> cohere_import_hyperparameters(
    const CohereConfigJson& config, const CohereGenerationConfigJson& generation, std::uint64_t embedding_rows, std::uint64_t token_count);

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_cohere_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::cohere
