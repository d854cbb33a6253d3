/*
 * Keeps the live media grants under random ids and matches the preview scope to them. A grant is
 * inspected, entered in the map and then allowed in the scope; revoking removes the entry first
 * and forbids the path only when no other grant has it. The registry's mutex guards the map and is
 * not held while files are inspected or scopes are called. Because entries are shared pointers, a
 * command that has resolved a grant can go on using it after it is revoked.
 */
#include "media_grants/media_grant_registry.h"

#include <algorithm>
#include <cctype>
#include <span>

#include "common/random_token.h"
#include "common/text.h"

namespace vestral::media_grants {
namespace {

constexpr std::string_view kInvalidShapeText = "Selected media grant id has an invalid shape.";

std::expected<std::string, std::string> new_grant_id() {
    auto bytes = random_bytes_32();
    if (!bytes) return std::unexpected("Could not create media grant id: " + bytes.error().to_string());
    // The first 16 of the random bytes give 32 hex digits, the length validate_media_grant_id
    // demands.
    return hex_lower(std::span<const unsigned char>(bytes->data(), 16));
}

// Removes the entry; the removed grant, if any.
SharedMediaGrant remove_grant(MediaGrantRegistry& registry, const std::string& id) {
    std::lock_guard lock(registry.mutex);
    auto it = registry.grants.find(id);
    if (it == registry.grants.end()) return nullptr;
    // Moved out before the erase, so the grant outlives its entry and the caller can still read
    // its path.
    SharedMediaGrant removed = std::move(it->second);
    registry.grants.erase(it);
    return removed;
}

// Grants and allows the inspected file for preview; a refused scope takes the grant back.
std::expected<MediaGrantView, std::string> grant_inspected_media(MediaGrantRegistry& registry, const MediaScopes& scopes,
                                                                 std::expected<MediaGrant, std::string> inspected) {
    if (!inspected) return std::unexpected(inspected.error());
    std::string path_text = inspected->path.string();
    if (!is_valid_utf8(path_text)) return std::unexpected("Selected media path is not valid UTF-8.");
    // The id stays blank until the scope has agreed. Everything needed later is copied here and on
    // the next line, because issuing moves the grant away.
    MediaGrantView view{{}, path_text, inspected->display_name, inspected->size};
    std::filesystem::path canonical = inspected->path;
    // Issued before the scope is touched, so a full registry leaves the scope unchanged.
    auto id = issue_media_grant(registry, std::move(*inspected));
    if (!id) return std::unexpected(id.error());
    if (auto allowed = scopes.allow_asset_file(canonical); !allowed) {
        remove_grant(registry, *id);
        return std::unexpected(allowed.error());
    }
    view.id = std::move(*id);
    return view;
}

}  // namespace

std::expected<void, std::string> validate_media_grant_id(std::string_view id) {
    // Upper-case digits pass the shape test, but issued ids are lower case, so such a form of an
    // id is not found in the map.
    if (id.size() != 32 || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); })) {
        return std::unexpected(std::string(kInvalidShapeText));
    }
    return {};
}

std::expected<std::string, std::string> issue_media_grant(MediaGrantRegistry& registry, MediaGrant grant) {
    auto id = new_grant_id();
    if (!id) return std::unexpected(id.error());
    auto shared = std::make_shared<const MediaGrant>(std::move(grant));
    std::lock_guard lock(registry.mutex);
    // Counted under the same lock as the insertion, so two callers cannot both take the last
    // place.
    if (registry.grants.size() >= kMaxLiveGrants) {
        return std::unexpected("Too many media grants are live. Close unused media and retry.");
    }
    registry.grants[*id] = std::move(shared);
    return *id;
}

std::expected<SharedMediaGrant, std::string> resolve_media_grant(MediaGrantRegistry& registry, std::string_view id) {
    if (auto shape = validate_media_grant_id(id); !shape) return std::unexpected(shape.error());
    std::lock_guard lock(registry.mutex);
    auto it = registry.grants.find(std::string(id));
    if (it == registry.grants.end()) return std::unexpected("Selected media grant is unknown, expired, or revoked.");
    // The returned copy keeps the file open for its holder, even if the entry is removed right
    // after.
    return it->second;
}

std::expected<MediaGrantView, std::string> grant_media_path(MediaGrantRegistry& registry, const MediaScopes& scopes,
                                                            const std::filesystem::path& path) {
    return grant_inspected_media(registry, scopes, inspect_media_path(path));
}

std::expected<MediaGrantView, std::string> grant_resolved_media_path(MediaGrantRegistry& registry, const MediaScopes& scopes,
                                                                     const std::filesystem::path& canonical) {
    return grant_inspected_media(registry, scopes, inspect_resolved_media_path(canonical));
}

std::expected<void, std::string> revoke_media_grant(MediaGrantRegistry& registry, const MediaScopes& scopes,
                                                    std::string_view grant_id) {
    if (auto shape = validate_media_grant_id(grant_id); !shape) return std::unexpected(shape.error());
    SharedMediaGrant removed = remove_grant(registry, std::string(grant_id));
    // An unknown id counts as already revoked, so revoking twice is no error.
    if (!removed) return {};
    bool still_held = false;
    {
        std::lock_guard lock(registry.mutex);
        // One path can be granted under several ids. With two grants of the same file, revoking
        // the first leaves its preview working, and revoking the second forbids it.
        still_held = std::any_of(registry.grants.begin(), registry.grants.end(),
                                 [&](const auto& entry) { return entry.second->path == removed->path; });
    }
    if (!still_held) {
        // The entry is already gone here, so an error from the scope does not bring the grant
        // back.
        if (auto forbidden = scopes.forbid_asset_file(removed->path); !forbidden) {
            return std::unexpected(forbidden.error());
        }
    }
    return {};
}

}  // namespace vestral::media_grants
