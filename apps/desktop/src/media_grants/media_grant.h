#pragma once
// A media grant: a file the user chose, opened and identified when the grant was issued. Media
// commands never open a path from the front end; they reopen the granted file and read it only
// while it is still the same generation of the same file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "packs/strong_file_identity.h"
#include "json/record.h"

namespace vestral::media_grants {

inline constexpr std::string_view kNotRegularFileText =
    "selected media must be a regular file, not a directory, symlink, reparse point, or special file";
inline constexpr std::string_view kChangedAfterGrantText = "selected media changed after the grant was issued";
inline constexpr std::string_view kChangedWhileInspectedText = "selected media changed while it was inspected";
inline constexpr std::string_view kNoStrongIdentityText =
    "selected media filesystem does not expose a strong opened-file identity";

// Immutable once issued; shared by the registry and every command that resolved it. The file
// closes with the last reference.
struct MediaGrant {
    std::filesystem::path path;  // canonical
    std::string display_name;
    UniqueFd file;
    ggml_runtime::StrongFileIdentity identity;
    uint64_t size = 0;
};
using SharedMediaGrant = std::shared_ptr<const MediaGrant>;

struct MediaGrantView {
    std::string id;
    std::string path;
    std::string display_name;
    uint64_t size_bytes = 0;

    using T = MediaGrantView;
    static constexpr auto json_record =
        json::record("MediaGrantView", json::strict, json::field("id", &T::id), json::field("path", &T::path),
                     json::field("displayName", &T::display_name), json::field("sizeBytes", &T::size_bytes));
};

// Opens `path` for inspection before a grant: a regular file, reached without a final link,
// with a strong identity. The path in the result is canonical.
std::expected<MediaGrant, std::string> inspect_media_path(const std::filesystem::path& path);
// The same for a path already resolved (and judged) by the caller: it is reached from "/"
// through no link, so a folder on it swapped for a link since leads nowhere.
std::expected<MediaGrant, std::string> inspect_resolved_media_path(const std::filesystem::path& canonical);

// A newly opened file of the grant, refused unless both the held file and the reopened one still
// have the identity recorded at grant time.
std::expected<UniqueFd, std::string> inspect_selected_media(const MediaGrant& grant);

// "Selected file" unless the final component is non-empty UTF-8.
std::string media_display_name(const std::filesystem::path& path);

}  // namespace vestral::media_grants
