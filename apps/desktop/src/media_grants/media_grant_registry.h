#pragma once
// The live media grants (at most 64) under one lock, and the shell scopes that let the front
// end preview exactly the granted files.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "media_grants/media_grant.h"

namespace vestral::media_grants {

inline constexpr std::size_t kMaxLiveGrants = 64;

// The web-view shell's file scopes; each answer is the shell's refusal text on failure.
struct MediaScopes {
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> allow_asset_file;
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> forbid_asset_file;
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> allow_file_access;
};

struct MediaGrantRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, SharedMediaGrant> grants;
};

// 32 hexadecimal digits of either case.
std::expected<void, std::string> validate_media_grant_id(std::string_view id);

std::expected<std::string, std::string> issue_media_grant(MediaGrantRegistry& registry, MediaGrant grant);
std::expected<SharedMediaGrant, std::string> resolve_media_grant(MediaGrantRegistry& registry, std::string_view id);

// Inspects, grants and allows the file for preview; a refused scope takes the grant back.
std::expected<MediaGrantView, std::string> grant_media_path(MediaGrantRegistry& registry, const MediaScopes& scopes,
                                                            const std::filesystem::path& path);
// The same for a path the caller resolved and judged; it is reached through no link.
std::expected<MediaGrantView, std::string> grant_resolved_media_path(MediaGrantRegistry& registry, const MediaScopes& scopes,
                                                                     const std::filesystem::path& canonical);

// A well-formed identifier that is not live is no error. The path leaves the preview scope once
// no other live grant holds it.
std::expected<void, std::string> revoke_media_grant(MediaGrantRegistry& registry, const MediaScopes& scopes,
                                                    std::string_view grant_id);

}  // namespace vestral::media_grants
