#include "media_grants/path_claims.h"

#include <algorithm>

namespace vestral::media_grants {
namespace {

void decrement(PathClaims& claims, const std::filesystem::path& path) {
    auto it = claims.counts.find(path);
    if (it != claims.counts.end() && --it->second == 0) claims.counts.erase(it);
}

void drop_oldest_past_limit(PathClaims& claims, std::size_t limit) {
    while (claims.queue.size() > limit) {
        decrement(claims, claims.queue.front().path);
        claims.queue.pop_front();
    }
}

}  // namespace

void record_path_claim(PathClaims& claims, std::filesystem::path resolved) {
    std::lock_guard lock(claims.mutex);
    drop_oldest_past_limit(claims, kMaxPathClaims - 1);
    ++claims.counts[resolved];
    claims.queue.push_back({std::move(resolved), claims.next_order++});
}

std::optional<PathClaim> take_path_claim(PathClaims& claims, const std::filesystem::path& resolved) {
    std::lock_guard lock(claims.mutex);
    if (!claims.counts.contains(resolved)) return std::nullopt;
    decrement(claims, resolved);
    auto it = std::find_if(claims.queue.begin(), claims.queue.end(), [&](const PathClaim& c) { return c.path == resolved; });
    PathClaim claim = std::move(*it);
    claims.queue.erase(it);
    return claim;
}

void restore_path_claim(PathClaims& claims, PathClaim claim) {
    std::lock_guard lock(claims.mutex);
    auto at = std::lower_bound(claims.queue.begin(), claims.queue.end(), claim.order,
                               [](const PathClaim& c, std::uint64_t order) { return c.order < order; });
    ++claims.counts[claim.path];
    claims.queue.insert(at, std::move(claim));
    // Deliveries that came while it was out may have pushed it past the newest 64.
    drop_oldest_past_limit(claims, kMaxPathClaims);
}

}  // namespace vestral::media_grants
