/*
 * Turns the text of the history document into typed records, or a parse error.
 */
#include "records/system_text_history_records.h"

namespace vestral::desktop {

json::Result<system_text_history::StoreDocument> system_text_history_from_bytes(std::string_view text) {
    return json::from_text<system_text_history::StoreDocument>(text);
}

}  // namespace vestral::desktop
