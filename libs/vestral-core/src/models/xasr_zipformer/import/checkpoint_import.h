#pragma once
// A Zipformer transducer checkpoint folder (config.json, tokens.txt, model.safetensors) converted
// into a pack: the geometry as xasr.* keys, the token table, every tensor under its compact name
// with matrix and kernel dims reversed, kept f32, stored f16 or quantized by its kind.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"

namespace vestral::models::xasr_zipformer {

// tokens.txt: "<symbol> <id>" lines split at the last space, one symbol for each id below the
// vocabulary size.
std::expected<std::vector<std::string>, std::string> parse_xasr_tokens_txt(std::string_view text, std::uint64_t vocab_size);

// A config.json naming both the stack widths and the chunk length.
bool is_xasr_checkpoint_config(std::string_view config);

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_xasr_zipformer_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::xasr_zipformer
