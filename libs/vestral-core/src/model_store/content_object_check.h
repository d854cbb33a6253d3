#pragma once
// Whether a reference's content object is a regular file reached through real folders only, and
// whether it holds the content its digest names.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vestral::model_store {

// The content object's length, or the listing's issue text. The models directory itself and
// every folder below it must be real folders and `content` a regular file; no link is followed
// anywhere on the way.
std::expected<uint64_t, std::string> checked_content_object_size(const std::filesystem::path& models_dir,
                                                                 std::string_view digest);

// Whether that object is there, `size_bytes` long, and its bytes hash to `digest` (lower case): an
// object no reference names yet is trusted only then. A read failure counts as not holding it.
bool content_object_holds(const std::filesystem::path& models_dir, std::string_view digest, uint64_t size_bytes);

}  // namespace vestral::model_store
