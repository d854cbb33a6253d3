#include "media_grants/native_drop_claims.h"

#include <algorithm>

#include "common/io_error.h"

namespace vestral::media_grants {
namespace {

void decrement(NativeDropClaims& claims, const std::filesystem::path& path) {
    auto it = claims.counts.find(path);
    if (it != claims.counts.end() && --it->second == 0) claims.counts.erase(it);
}

}  // namespace

void record_native_drop(NativeDropClaims& claims, const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return;
    std::lock_guard lock(claims.mutex);
    while (claims.queue.size() >= kMaxDropClaims) {
        decrement(claims, claims.queue.front());
        claims.queue.pop_front();
    }
    claims.queue.push_back(canonical);
    ++claims.counts[canonical];
}

std::expected<std::filesystem::path, std::string> consume_native_drop_claim(NativeDropClaims& claims,
                                                                           const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected("Could not resolve dropped path: " + IoError::from_errno(ec.value()).to_string());
    std::lock_guard lock(claims.mutex);
    if (!claims.counts.contains(canonical)) {
        return std::unexpected("Dropped path was not received from a native file drop event.");
    }
    decrement(claims, canonical);
    claims.queue.erase(std::find(claims.queue.begin(), claims.queue.end(), canonical));
    return canonical;
}

}  // namespace vestral::media_grants
