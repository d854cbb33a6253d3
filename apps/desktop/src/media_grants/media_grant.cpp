/*
 * Opens a media file the user chose and records an identity that later uses are checked against.
 * inspect_media_path looks at a path, resolves it and hands the result to
 * inspect_resolved_media_path, which opens the file through its folder's descriptor and fills the
 * grant. inspect_selected_media works later, on a finished grant, and returns a fresh descriptor
 * only if the held file and the reopened one both still match.
 */
#include "media_grants/media_grant.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/io_error.h"
#include "common/safe_path.h"
#include "common/text.h"

namespace vestral::media_grants {
namespace {

std::string with_os_error(std::string_view prefix, int err) {
    return std::string(prefix) + IoError::from_errno(err).to_string();
}

constexpr std::string_view kNotOpenedPrefix = "selected media could not be opened safely: ";
constexpr std::string_view kNotInspectedPrefix = "selected media path could not be inspected: ";

// O_NONBLOCK keeps a FIFO swapped in after the check from blocking the open; it does nothing
// to a regular file.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// An inode number is unique only within its device, so both are compared.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The opened file must be a regular file with a strong identity.
std::expected<ggml_runtime::StrongFileIdentity, std::string> opened_identity(int fd, uint64_t* size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(with_os_error("selected media handle could not be inspected: ", errno));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFileText));
    auto identity = ggml_runtime::capture_strong_file_identity(fd);
    if (!identity) return std::unexpected(std::string(kNoStrongIdentityText));
    // Written only once every check has passed; callers that need no size pass null.
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return *identity;
}

}  // namespace

std::string media_display_name(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    // A path such as "/" has no final component, and a name that is not UTF-8 is replaced as a
    // whole rather than repaired.
    if (name.empty() || !is_valid_utf8(name)) return "Selected file";
    return name;
}

std::expected<MediaGrant, std::string> inspect_resolved_media_path(const std::filesystem::path& canonical) {
    // Holding the folder by descriptor makes the look and the open below use the same folder, even
    // if its path is renamed in between.
    auto folder = open_resolved_path(canonical.parent_path(), O_PATH | O_DIRECTORY);
    if (!folder) return std::unexpected(std::string(kNotInspectedPrefix) + folder.error().to_string());
    const std::string name = canonical.filename().string();
    struct stat st {};
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(with_os_error(kNotInspectedPrefix, errno));
    }
    // Links, folders and special files (a FIFO would block the open) are all refused here.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFileText));
    // O_NOFOLLOW makes this fail if the name has become a link since the look above.
    UniqueFd file(::openat(folder->get(), name.c_str(), kOpenFlags));
    if (!file.valid()) return std::unexpected(with_os_error(kNotOpenedPrefix, errno));
    // What is opened must be the very file that was looked at.
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !same_file(opened, st)) {
        return std::unexpected(std::string(kChangedWhileInspectedText));
    }
    MediaGrant grant;
    grant.path = canonical;
    // The size comes from the opened descriptor, not from the earlier look, so it belongs to the
    // same file as the identity.
    auto identity = opened_identity(file.get(), &grant.size);
    if (!identity) return std::unexpected(identity.error());
    grant.identity = *identity;
    grant.file = std::move(file);
    grant.display_name = media_display_name(grant.path);
    return grant;
}

// lstat does not follow a final link, so such a link is refused before realpath could resolve it.
// Links among the parent folders are accepted: with /m/link leading to /data, /m/link/a.wav is
// granted as /data/a.wav.
std::expected<MediaGrant, std::string> inspect_media_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(with_os_error(kNotInspectedPrefix, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFileText));
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return std::unexpected(with_os_error("selected media path could not be resolved: ", errno));
    }
    auto grant = inspect_resolved_media_path(resolved);
    // A link swapped in between the look and the resolution leads elsewhere.
    struct stat opened {};
    // Compares with the file seen by the first lstat. A grant that already failed skips this and
    // keeps its own error.
    if (grant && (::fstat(grant->file.get(), &opened) != 0 || !same_file(opened, st))) {
        return std::unexpected(std::string(kChangedWhileInspectedText));
    }
    return grant;
}

// The caller owns the returned descriptor. Because it comes from a new open, it has its own read
// position, which a duplicate of the held one would share with other users of the grant.
std::expected<UniqueFd, std::string> inspect_selected_media(const MediaGrant& grant) {
    auto held = opened_identity(grant.file.get(), nullptr);
    if (!held) return std::unexpected(held.error());
    if (*held != grant.identity) return std::unexpected(std::string(kChangedAfterGrantText));
    auto file = open_resolved_path(grant.path, kOpenFlags);
    if (!file) return std::unexpected(std::string(kNotOpenedPrefix) + file.error().to_string());
    auto reopened = opened_identity(file->get(), nullptr);
    if (!reopened) return std::unexpected(reopened.error());
    // When another file has taken the path, the held file may still match, so the reopened one
    // needs its own comparison.
    if (*reopened != grant.identity) return std::unexpected(std::string(kChangedAfterGrantText));
    return std::move(*file);
}

}  // namespace vestral::media_grants
