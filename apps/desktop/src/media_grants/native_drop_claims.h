#pragma once
// Paths that native file-drop events really delivered (the newest 64, as a multiset), so that a
// path the front end reports as dropped is accepted only once per delivery.
#include <cstddef>
#include <cstdint>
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

// One delivered path and its place among the deliveries.
struct NativeDropClaim {
    std::filesystem::path path;
    std::uint64_t order = 0;
};

struct NativeDropClaims {
    std::mutex mutex;
    std::deque<NativeDropClaim> queue;  // oldest first
    std::unordered_map<std::filesystem::path, std::size_t, PathHash> counts;
    std::uint64_t next_order = 0;
};

// Silent on failure: a path that cannot be resolved leaves no claim.
void record_native_drop(NativeDropClaims& claims, const std::filesystem::path& path);

// The oldest claim of the path (its canonical form), taken out.
std::expected<NativeDropClaim, std::string> consume_native_drop_claim(NativeDropClaims& claims,
                                                                      const std::filesystem::path& path);

// Puts a taken claim back in its place, so that it is dropped as late as if never taken.
void restore_native_drop_claim(NativeDropClaims& claims, NativeDropClaim claim);

}  // namespace vestral::media_grants
