#pragma once
// Paths that native file-drop events really delivered (the newest 64, as a multiset), so that a
// path the front end reports as dropped is accepted only once per delivery.
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vestral::media_grants {

inline constexpr std::size_t kMaxDropClaims = 64;

struct PathHash {
    std::size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
};

struct NativeDropClaims {
    std::mutex mutex;
    std::deque<std::filesystem::path> queue;  // oldest first
    std::unordered_map<std::filesystem::path, std::size_t, PathHash> counts;
};

// Silent on failure: a path that cannot be resolved leaves no claim.
void record_native_drop(NativeDropClaims& claims, const std::filesystem::path& path);

// The canonical path of a claim, consumed.
std::expected<std::filesystem::path, std::string> consume_native_drop_claim(NativeDropClaims& claims,
                                                                           const std::filesystem::path& path);

}  // namespace vestral::media_grants
