/*
 * Decodes the additional manifest keys on their own, separately from the manifest proper.
 */
#include "records/update_records.h"

namespace vestral::desktop {

json::Result<ManifestNotesExtension> manifest_notes_extension_from_bytes(std::string_view body) {
    return json::from_text<ManifestNotesExtension>(body);
}

}  // namespace vestral::desktop
