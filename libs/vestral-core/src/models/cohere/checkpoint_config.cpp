#include "models/cohere/checkpoint_config.h"

#include "common/file_io.h"
#include "json/value.h"

namespace vestral::models::cohere {

namespace {

template <class Record>
std::expected<Record, pack_import::LocalSourceImportError> read_record(const std::filesystem::path& path, json::Result<Record> (*parse)(std::string_view)) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(pack_import::LocalSourceImportError::io(path, bytes.error()));
    auto record = parse(*bytes);
    if (!record) return std::unexpected(pack_import::LocalSourceImportError::json(path, record.error()));
    return std::move(*record);
}

}  // namespace

json::Result<CohereConfigJson> parse_cohere_config_json(std::string_view text) { return json::from_text<CohereConfigJson>(text); }

json::Result<CohereGenerationConfigJson> parse_cohere_generation_config_json(std::string_view text) {
    return json::from_text<CohereGenerationConfigJson>(text);
}

bool is_cohere_checkpoint_config(std::string_view text) {
    auto value = json::from_text<json::Value>(text);
    return value && value->as_object() && value->find("transf_decoder");
}

std::expected<CohereConfigJson, pack_import::LocalSourceImportError> read_cohere_config_json(const std::filesystem::path& root) {
    return read_record(root / "config.json", parse_cohere_config_json);
}

std::expected<CohereGenerationConfigJson, pack_import::LocalSourceImportError> read_cohere_generation_config_json(const std::filesystem::path& root) {
    return read_record(root / "generation_config.json", parse_cohere_generation_config_json);
}

}  // namespace vestral::models::cohere
