#pragma once
// A FireRed LLM checkpoint converted into a pack from three inputs: the source folder (conformer
// encoder and adapter in model.safetensors, cmvn.txt), the merged Qwen2 weights file and the
// Qwen2 folder (config.json and the tokenizer files).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "pack_import/written_pack_check.h"

namespace vestral::models::firered_llm {

struct FireRedLlmImportRequest {
    std::filesystem::path source_folder;
    std::filesystem::path merged_qwen2_weights;  // the .safetensors file itself
    std::filesystem::path qwen2_folder;
    std::filesystem::path output;
    std::string model_id;  // written as given; blank after trimming is refused
    pack_import::ImportQuantization quantization = pack_import::ImportQuantization::None;
};

struct FireRedLlmImportOutcome {
    std::filesystem::path output;
    std::uint64_t token_count = 0;
};

// `check_tokenizer` loads the written pack's tokenizer as a request would; its refusal removes the pack.
std::expected<FireRedLlmImportOutcome, pack_import::LocalSourceImportError> convert_local_firered_llm_source_to_runtime_pack(
    const FireRedLlmImportRequest& request, const pack_import::WrittenPackCheck& check_tokenizer);

// The two language-model inputs of a checkpoint folder laid out as one download: model.safetensors
// holding the adapter, cmvn.txt, and a single subfolder with a Qwen2 config.json, vocab.json and
// one .safetensors file (the merged model).
struct FireRedLlmFolderInputs {
    std::filesystem::path merged_qwen2_weights, qwen2_folder;
};
std::optional<FireRedLlmFolderInputs> find_firered_llm_folder_inputs(const std::filesystem::path& folder);

}  // namespace vestral::models::firered_llm
