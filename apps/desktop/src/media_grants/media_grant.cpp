#include "media_grants/media_grant.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/io_error.h"
#include "common/text.h"

namespace vestral::media_grants {
namespace {

std::string with_os_error(std::string_view prefix, int err) {
    return std::string(prefix) + IoError::from_errno(err).to_string();
}

// O_NONBLOCK keeps a FIFO swapped in after the check from blocking the open; it does nothing
// to a regular file.
std::expected<UniqueFd, std::string> open_media_no_follow(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(with_os_error("selected media could not be opened safely: ", errno));
    return UniqueFd(fd);
}

// The opened file must be a regular file with a strong identity.
std::expected<ggml_runtime::StrongFileIdentity, std::string> opened_identity(int fd, uint64_t* size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(with_os_error("selected media handle could not be inspected: ", errno));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFileText));
    auto identity = ggml_runtime::capture_strong_file_identity(fd);
    if (!identity) return std::unexpected(std::string(kNoStrongIdentityText));
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return *identity;
}

}  // namespace

std::string media_display_name(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || !is_valid_utf8(name)) return "Selected file";
    return name;
}

std::expected<MediaGrant, std::string> inspect_media_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::unexpected(with_os_error("selected media path could not be inspected: ", errno));
    }
    // Links, folders and special files (a FIFO would block the open) are all refused here.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFileText));
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return std::unexpected(with_os_error("selected media path could not be resolved: ", errno));
    }
    MediaGrant grant;
    grant.path = resolved;
    auto file = open_media_no_follow(grant.path);
    if (!file) return std::unexpected(file.error());
    // A link swapped in between the look and the resolution leads elsewhere: what is opened must
    // be the very file that was looked at.
    struct stat opened {};
    if (::fstat(file->get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return std::unexpected(std::string(kChangedWhileInspectedText));
    }
    auto identity = opened_identity(file->get(), &grant.size);
    if (!identity) return std::unexpected(identity.error());
    grant.identity = *identity;
    grant.file = std::move(*file);
    grant.display_name = media_display_name(grant.path);
    return grant;
}

std::expected<UniqueFd, std::string> inspect_selected_media(const MediaGrant& grant) {
    auto held = opened_identity(grant.file.get(), nullptr);
    if (!held) return std::unexpected(held.error());
    if (*held != grant.identity) return std::unexpected(std::string(kChangedAfterGrantText));
    auto file = open_media_no_follow(grant.path);
    if (!file) return std::unexpected(file.error());
    auto reopened = opened_identity(file->get(), nullptr);
    if (!reopened) return std::unexpected(reopened.error());
    if (*reopened != grant.identity) return std::unexpected(std::string(kChangedAfterGrantText));
    return std::move(*file);
}

}  // namespace vestral::media_grants
