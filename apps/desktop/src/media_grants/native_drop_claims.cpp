#include "media_grants/native_drop_claims.h"

#include "common/io_error.h"

namespace vestral::media_grants {

void record_native_drop(NativeDropClaims& claims, const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return;
    record_path_claim(claims, std::move(canonical));
}

std::expected<PathClaim, std::string> consume_native_drop_claim(NativeDropClaims& claims, const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected("Could not resolve dropped path: " + IoError::from_errno(ec.value()).to_string());
    auto claim = take_path_claim(claims, canonical);
    if (!claim) return std::unexpected("Dropped path was not received from a native file drop event.");
    return std::move(*claim);
}

}  // namespace vestral::media_grants
