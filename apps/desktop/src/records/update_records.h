#pragma once
// Keys of the release manifest that the update check reads besides the manifest's own.
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace vestral::desktop {

struct ManifestNotesExtension {
    std::optional<std::string> notes_zh;
    std::optional<std::string> notes_en;
    std::optional<std::string> core_version;
    bool operator==(const ManifestNotesExtension&) const = default;

    static constexpr auto json_record =
        json::record("ManifestNotesExtension", json::lenient, json::field("notes_zh", &ManifestNotesExtension::notes_zh),
                     json::field("notes_en", &ManifestNotesExtension::notes_en),
                     json::field("core_version", &ManifestNotesExtension::core_version));
};

// The whole manifest body; errors carry line and column.
json::Result<ManifestNotesExtension> manifest_notes_extension_from_bytes(std::string_view body);

}  // namespace vestral::desktop
