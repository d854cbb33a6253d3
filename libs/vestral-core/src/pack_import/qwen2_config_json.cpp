/*
 * Parses the text straight into the struct through its json_record table.
 */
#include "pack_import/qwen2_config_json.h"

namespace vestral::pack_import {

json::Result<Qwen2ConfigJson> parse_qwen2_config_json(std::string_view bytes) { return json::from_text<Qwen2ConfigJson>(bytes); }

}  // namespace vestral::pack_import
