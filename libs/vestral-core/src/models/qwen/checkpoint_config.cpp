/*
 * Parses config.json text into the typed records, or only tells whether it is an object holding a
 * thinker_config key.
 */
#include "models/qwen/checkpoint_config.h"

namespace vestral::models::qwen {

json::Result<Qwen3AsrConfigJson> parse_qwen3_asr_config_json(std::string_view text) { return json::from_text<Qwen3AsrConfigJson>(text); }

bool is_qwen3_asr_config(std::string_view text) {
    auto value = json::from_text<json::Value>(text);
    return value && value->as_object() && value->find("thinker_config");
}

}  // namespace vestral::models::qwen
