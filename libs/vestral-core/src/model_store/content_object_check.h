#pragma once
// Whether a reference's content object is a regular file reached through real folders only.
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

}  // namespace vestral::model_store
