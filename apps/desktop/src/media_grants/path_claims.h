#pragma once
// Paths the shell really delivered to a page (the newest 64, as a multiset), so that a path the
// page names back is accepted only once per delivery. Paths come resolved: each kind of delivery
// resolves them its own way, the same when it records and when it takes.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace vestral::media_grants {

inline constexpr std::size_t kMaxPathClaims = 64;

struct PathHash {
    std::size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
};

// One delivered path and its place among the deliveries.
struct PathClaim {
    std::filesystem::path path;
    std::uint64_t order = 0;
};

struct PathClaims {
    std::mutex mutex;
    std::deque<PathClaim> queue;  // oldest first
    std::unordered_map<std::filesystem::path, std::size_t, PathHash> counts;
    std::uint64_t next_order = 0;
};

void record_path_claim(PathClaims& claims, std::filesystem::path resolved);

// The oldest claim of the path, taken out; none when the path was not delivered.
std::optional<PathClaim> take_path_claim(PathClaims& claims, const std::filesystem::path& resolved);

// Puts a taken claim back in its place, so that it is dropped as late as if never taken.
void restore_path_claim(PathClaims& claims, PathClaim claim);

}  // namespace vestral::media_grants
