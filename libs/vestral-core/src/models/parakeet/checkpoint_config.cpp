/*
 * Parses the config records and tells from the top-level keys which Parakeet variant a folder
 * holds, if any.
 */
#include "models/parakeet/checkpoint_config.h"

#include "json/value.h"

namespace vestral::models::parakeet {

json::Result<ParakeetConfigJson> parse_parakeet_ctc_config_json(std::string_view text) { return json::from_text<ParakeetConfigJson>(text); }

json::Result<ParakeetTdtConfigJson> parse_parakeet_tdt_config_json(std::string_view text) {
    return json::from_text<ParakeetTdtConfigJson>(text);
}

ParakeetFolderKind parakeet_folder_kind(std::string_view config_text) {
    auto value = json::from_text<json::Value>(config_text);
    // Unparsable text and JSON that is not an object give None, so probing a foreign folder raises
    // no error.
    if (!value || !value->as_object() || !value->find("encoder_config")) return ParakeetFolderKind::None;
    return value->find("durations") ? ParakeetFolderKind::Tdt : ParakeetFolderKind::Ctc;
}

}  // namespace vestral::models::parakeet
