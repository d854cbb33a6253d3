#include "model_store/content_object_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "backend/content_object.h"
#include "common/safe_path.h"
#include "common/sha256.h"

namespace vestral::model_store {

namespace {
constexpr std::string_view kNotReal = "content-addressed object is missing, not a regular file, or traverses a symlink";
}  // namespace

std::expected<uint64_t, std::string> checked_content_object_size(const std::filesystem::path& models_dir,
                                                                 std::string_view digest) {
    // O_PATH with O_NOFOLLOW opens a final link as itself instead of following it, and never
    // blocks on a FIFO; fstat then sees what is really there.
    auto fd = open_beneath(models_dir, backend::content_object_relative_path(digest), O_PATH);
    if (!fd) return std::unexpected(std::string(kNotReal));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
        return std::unexpected("could not stat content-addressed object: " + IoError::last().to_string());
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotReal));
    return static_cast<uint64_t>(st.st_size);
}

bool content_object_holds(const std::filesystem::path& models_dir, std::string_view digest, uint64_t size_bytes) {
    // O_NONBLOCK: an object swapped for a FIFO must not hang the check.
    auto fd = open_beneath(models_dir, backend::content_object_relative_path(digest), O_RDONLY | O_NONBLOCK);
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size_bytes) return false;
    auto hashed = sha256_hex_of_fd(fd->get());
    return hashed && *hashed == digest;
}

}  // namespace vestral::model_store
