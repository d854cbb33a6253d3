/*
 * Recognises a checkpoint's config.json from its text and reads the two JSON files of a checkpoint
 * folder into typed records, with one small parser per record handed to the shared checkpoint
 * reader.
 */
#include "models/cohere/checkpoint_config.h"

#include "common/file_io.h"
#include "json/value.h"
#include "pack_import/checkpoint_files.h"

namespace vestral::models::cohere {

namespace {

json::Result<CohereConfigJson> parse_cohere_config_json(std::string_view text) { return json::from_text<CohereConfigJson>(text); }

json::Result<CohereGenerationConfigJson> parse_cohere_generation_config_json(std::string_view text) {
    return json::from_text<CohereGenerationConfigJson>(text);
}

}  // namespace

// Looks only for the key in a top-level object, so true does not promise that the full record will
// parse. Text that is not JSON, or not an object, gives false.
bool is_cohere_checkpoint_config(std::string_view text) {
    auto value = json::from_text<json::Value>(text);
    return value && value->as_object() && value->find("transf_decoder");
}

std::expected<CohereConfigJson, pack_import::LocalSourceImportError> read_cohere_config_json(const std::filesystem::path& root) {
    return pack_import::read_checkpoint_json(root / "config.json", parse_cohere_config_json);
}

std::expected<CohereGenerationConfigJson, pack_import::LocalSourceImportError> read_cohere_generation_config_json(const std::filesystem::path& root) {
    return pack_import::read_checkpoint_json(root / "generation_config.json", parse_cohere_generation_config_json);
}

}  // namespace vestral::models::cohere
