#include "shell/facilities/judged_paths.h"

#include <fcntl.h>

#include "common/atomic_write.h"
#include "common/fd_io.h"
#include "common/file_io.h"
#include "common/safe_path.h"

namespace vestral::platform {

std::expected<std::string, IoError> read_judged_file(const std::filesystem::path& judged, std::uint64_t max_bytes) {
    // O_NONBLOCK: a FIFO in its place is refused by the read, not waited on.
    auto opened = open_resolved_path(judged, O_RDONLY | O_NONBLOCK);
    if (!opened) return std::unexpected(opened.error());
    return read_regular_fd(opened->get(), max_bytes);
}

std::expected<struct stat, IoError> stat_judged_path(const std::filesystem::path& judged) {
    auto opened = open_resolved_path(judged, O_PATH);
    if (!opened) return std::unexpected(opened.error());
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return std::unexpected(IoError::last());
    return st;
}

bool named_link_leads_to(const std::filesystem::path& named, const struct stat& target) {
    const std::string name = named.filename().string();
    if (!named.has_parent_path() || !is_plain_path_segment(name)) return false;
    // The page's folder is reached by its spelling, links and all, and then held: the entry asked
    // about and the file it leads to are both looked up in that one folder.
    UniqueFd folder(::open(named.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat entry {};
    struct stat reached {};
    return folder.valid() && ::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(entry.st_mode) && ::fstatat(folder.get(), name.c_str(), &reached, 0) == 0 &&
           reached.st_dev == target.st_dev && reached.st_ino == target.st_ino;
}

std::expected<void, IoError> write_judged_file(const std::filesystem::path& judged, std::string_view data, bool create_new) {
    auto folder = open_resolved_path(judged.parent_path(), O_PATH | O_DIRECTORY);
    if (!folder) return std::unexpected(folder.error());
    const std::string name = judged.filename().string();
    return create_new ? write_new_file_at(folder->get(), name, data) : write_file_atomically_at(folder->get(), name, data);
}

}  // namespace vestral::platform
