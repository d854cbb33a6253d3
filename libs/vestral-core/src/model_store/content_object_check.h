#pragma once
// Whether a reference's content object is a regular file reached through real folders only, and
// whether it holds the content its digest names.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::model_store {

// The content object's length, or the listing's issue text. The models directory itself and
// every folder below it must be real folders and `content` a regular file; no link is followed
// anywhere on the way.
std::expected<uint64_t, std::string> checked_content_object_size(const std::filesystem::path& models_dir,
                                                                 std::string_view digest);

// The lower-case SHA-256 of the object named by `digest` (as written) when it is a regular file
// of `size_bytes`; none when it is not or cannot be read. A file is hashed once per state
// (device, inode, size, modification and change times): a pack is gigabytes. The digest is
// remembered in this process and in a record beside the object, for the processes after it.
std::optional<std::string> content_object_sha256(const std::filesystem::path& models_dir, std::string_view digest,
                                                 uint64_t size_bytes);

// Whether that object is there, `size_bytes` long, and its bytes hash to `digest` (lower case): an
// object no reference names yet is trusted only then. A read failure counts as not holding it.
bool content_object_holds(const std::filesystem::path& models_dir, std::string_view digest, uint64_t size_bytes);

// Records `sha256` as the digest of the object named by `digest` in the state `st` describes,
// for a writer that hashed it as it wrote it.
void remember_content_sha256(const std::filesystem::path& models_dir, std::string_view digest, const struct stat& st,
                             std::string sha256);

// The digest this process remembers for the object named by `digest` in its present state,
// without reading it.
std::optional<std::string> remembered_content_sha256(const std::filesystem::path& models_dir, std::string_view digest);

// Forgets what this process remembers, as a process that starts now knows nothing: for tests.
void forget_remembered_content_sha256();

}  // namespace vestral::model_store
