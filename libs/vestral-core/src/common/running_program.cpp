/*
 * Reads the link the system keeps to the running image and cuts off the marker added once the file
 * is gone, unless the marked name really is the image.
 */
#include "common/running_program.h"

#include <sys/stat.h>

#include <string_view>

namespace vestral {

std::expected<std::filesystem::path, IoError> running_program_path() {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::read_symlink(kRunningImage, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    constexpr std::string_view kGone = " (deleted)";
    const std::string& text = path.native();
    if (!text.ends_with(kGone)) return path;
    // A file really named so is the image itself.
    struct stat image {}, named {};
    // Device and inode together identify a file; if either stat fails there is no match and the
    // marker is cut.
    if (::stat(kRunningImage, &image) == 0 && ::stat(text.c_str(), &named) == 0 && image.st_dev == named.st_dev &&
        image.st_ino == named.st_ino) {
        return path;
    }
    return std::filesystem::path(text.substr(0, text.size() - kGone.size()));
}

}  // namespace vestral
