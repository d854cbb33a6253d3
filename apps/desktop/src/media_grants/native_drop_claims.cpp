#include "media_grants/native_drop_claims.h"

#include <algorithm>

#include "common/io_error.h"

namespace vestral::media_grants {
namespace {

void decrement(NativeDropClaims& claims, const std::filesystem::path& path) {
    auto it = claims.counts.find(path);
    if (it != claims.counts.end() && --it->second == 0) claims.counts.erase(it);
}

void drop_oldest_past_limit(NativeDropClaims& claims, std::size_t limit) {
    while (claims.queue.size() > limit) {
        decrement(claims, claims.queue.front().path);
        claims.queue.pop_front();
    }
}

}  // namespace

void record_native_drop(NativeDropClaims& claims, const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return;
    std::lock_guard lock(claims.mutex);
    drop_oldest_past_limit(claims, kMaxDropClaims - 1);
    ++claims.counts[canonical];
    claims.queue.push_back({std::move(canonical), claims.next_order++});
}

std::expected<NativeDropClaim, std::string> consume_native_drop_claim(NativeDropClaims& claims,
                                                                      const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected("Could not resolve dropped path: " + IoError::from_errno(ec.value()).to_string());
    std::lock_guard lock(claims.mutex);
    if (!claims.counts.contains(canonical)) {
        return std::unexpected("Dropped path was not received from a native file drop event.");
    }
    decrement(claims, canonical);
    auto it = std::find_if(claims.queue.begin(), claims.queue.end(), [&](const NativeDropClaim& c) { return c.path == canonical; });
    NativeDropClaim claim = std::move(*it);
    claims.queue.erase(it);
    return claim;
}

void restore_native_drop_claim(NativeDropClaims& claims, NativeDropClaim claim) {
    std::lock_guard lock(claims.mutex);
    auto at = std::lower_bound(claims.queue.begin(), claims.queue.end(), claim.order,
                               [](const NativeDropClaim& c, std::uint64_t order) { return c.order < order; });
    ++claims.counts[claim.path];
    claims.queue.insert(at, std::move(claim));
    // Drops that came while it was out may have pushed it past the newest 64.
    drop_oldest_past_limit(claims, kMaxDropClaims);
}

}  // namespace vestral::media_grants
