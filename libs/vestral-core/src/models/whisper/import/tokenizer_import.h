#pragma once
// A checkpoint folder's tokenizer files (tokenizer.json, else vocab.json + merges.txt with an
// optional added_tokens.json) turned into the dense tables a Whisper pack stores, and the
// pack's metadata map.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/whisper/import/checkpoint_json.h"
#include "pack_import/local_source_request.h"
#include "packs/gguf_write.h"

namespace vestral::models::whisper {

struct WhisperImportTokenizer {
    std::vector<std::string> tokens;  // the text of every id 0 .. largest id
    std::vector<std::string> merges;  // "left right", file order
    std::vector<std::uint32_t> special_ids;  // ascending
    std::uint32_t sot_id = 0;
    std::uint32_t eot_id = 0;
    std::uint32_t transcribe_id = 0;
    std::uint32_t no_timestamps_id = 0;
};

// Errors are finished texts.
std::expected<WhisperImportTokenizer, std::string> read_whisper_checkpoint_tokenizer(const std::filesystem::path& source_root);
std::expected<WhisperImportTokenizer, std::string> assemble_whisper_import_tokenizer(std::map<std::string, std::uint32_t> vocab,
                                                                                     std::vector<std::string> merges,
                                                                                     std::set<std::uint32_t> special_ids);

ggml_runtime::PackMetadataMap build_whisper_pack_metadata(const pack_import::LocalSourceConverterRequest& request,
                                                          const WhisperConfigJson& config, const WhisperImportTokenizer& tokenizer,
                                                          std::string_view model_id);

}  // namespace vestral::models::whisper
