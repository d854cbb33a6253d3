#pragma once
// Paths that native file-drop events really delivered, held as path claims by their canonical
// form, so that a path the front end reports as dropped is accepted only once per delivery.
#include <expected>
#include <filesystem>
#include <string>

#include "media_grants/path_claims.h"

namespace vestral::media_grants {

struct NativeDropClaims : PathClaims {};

// Silent on failure: a path that cannot be resolved leaves no claim.
void record_native_drop(NativeDropClaims& claims, const std::filesystem::path& path);

// The oldest claim of the path (its canonical form), taken out.
std::expected<PathClaim, std::string> consume_native_drop_claim(NativeDropClaims& claims, const std::filesystem::path& path);

}  // namespace vestral::media_grants
