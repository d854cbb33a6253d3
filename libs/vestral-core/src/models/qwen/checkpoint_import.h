#pragma once
// Converting a local Qwen3-ASR checkpoint folder (config.json with thinker_config, vocab.json,
// merges.txt, tokenizer_config.json, *.safetensors shards of thinker.* tensors) into a runtime
// pack: the synthesized mel window and filters first, then the renamed tensors shard by shard,
// the twenty qwen3-asr.* values and the GPT-2 tokenizer. The written pack's tokenizer must load.
// A forced aligner's folder (thinker_config with classify_num) becomes a qwen3-forced-aligner
// pack: the same tensors, its head a class per row, under the aligner's keys.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/qwen/checkpoint_config.h"
#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "packs/gguf_write.h"

namespace vestral::models::qwen {

// Tensor classes deciding the storage of a matrix: audio encoder 0, language-model layer 1,
// token embedding 2, output 3, anything else 5.
std::uint8_t qwen3_asr_tensor_class(std::string_view pack_name);

// The pack name of a checkpoint tensor; none for a tensor the pack does not take; a refusal for
// a layer tensor whose index does not parse.
std::expected<std::optional<std::string>, std::string> map_qwen_checkpoint_name(std::string_view checkpoint_name);

// config.json's values under the pack's keys, the token list padded to the vocabulary, and the
// mel band count; refused when a value does not fit its key or passes its bound.
struct Qwen3AsrConfigKeys {
    ggml_runtime::PackMetadataMap metadata;
    std::vector<std::string> tokens;
    std::uint64_t n_mels = 0;
};
std::expected<Qwen3AsrConfigKeys, pack_import::LocalSourceImportError> qwen3_asr_config_keys(const Qwen3AsrConfigJson& config,
                                                                                             std::vector<std::string> tokens);

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_qwen_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::qwen
