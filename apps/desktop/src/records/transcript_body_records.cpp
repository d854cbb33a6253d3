/*
 * Decodes the handed-over transcript text into its typed body, or reports why not.
 */
#include "records/transcript_body_records.h"

namespace vestral::desktop {

json::Result<TranscriptBody> transcript_body_from_bytes(std::string_view text) {
    return json::from_text<TranscriptBody>(text);
}

}  // namespace vestral::desktop
