#pragma once
// The language-model half of a FireRed LLM import: the Qwen2 folder's config.json, the merged
// Qwen2 weights checked against it and the adapter width, and their model.* names renamed to llm.*.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "models/firered_aed/import/encoder_tensors.h"
#include "pack_import/qwen2_config_json.h"
#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "pack_import/safetensors.h"

namespace vestral::models::firered_llm {

struct FireRedLlmQwen2Geometry {
    std::uint64_t n_layers = 0, d_model = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, ffn_dim = 0, vocab_size = 0, max_positions = 0;
};

std::expected<pack_import::Qwen2ConfigJson, pack_import::LocalSourceImportError> read_firered_llm_config(const std::filesystem::path& qwen2_folder);

// Layer 0 only is measured; the runtime contract checks every layer of the written pack.
std::expected<FireRedLlmQwen2Geometry, pack_import::LocalSourceImportError> check_firered_llm_qwen2_source(const pack_import::SafetensorsTensorTable& merged,
                                                                                                         const pack_import::Qwen2ConfigJson& config,
                                                                                                         std::uint64_t llm_dim);

// Matrices F16 or quantized, norms and biases F32.
std::expected<std::vector<ggml_runtime::OwnedPackTensor>, pack_import::LocalSourceImportError> map_firered_llm_qwen2_tensors(
    const pack_import::MappedSafetensorsFile& merged, pack_import::ImportQuantization quantization);

}  // namespace vestral::models::firered_llm
