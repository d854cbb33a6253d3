#pragma once
// The decoder's token texts of a Parakeet checkpoint, one per id, from its tokenizer.json.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pack_import/local_source_import_error.h"

namespace vestral::fastconformer {

// `label` is the importer's ("parakeet-ctc", "parakeet-tdt"); ids of n or more are ignored.
std::expected<std::vector<std::string>, pack_import::LocalSourceImportError> load_tokenizer_json_for_import(
    const std::filesystem::path& folder, std::uint64_t n, std::string_view label);

}  // namespace vestral::fastconformer
