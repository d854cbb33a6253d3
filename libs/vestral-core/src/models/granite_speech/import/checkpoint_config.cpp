/*
 * Parses config text into the nested records, whose json_record tables drive the field matching.
 */
#include "models/granite_speech/import/checkpoint_config.h"

namespace vestral::models::granite_speech {

json::Result<GraniteSpeechConfigJson> parse_granite_speech_config_json(std::string_view text) {
    return json::from_text<GraniteSpeechConfigJson>(text);
}

}  // namespace vestral::models::granite_speech
