/*
 * Parses backend.json text by the field table that InstalledBackend declares, json_record.
 */
#include "backend/installed_backend.h"

namespace vestral::backend {

json::Result<InstalledBackend> parse_installed_backend(std::string_view content) {
    return json::from_text<InstalledBackend>(content);
}

}  // namespace vestral::backend
