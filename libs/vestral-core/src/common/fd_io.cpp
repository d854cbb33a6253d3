#include "common/fd_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace vestral {

std::expected<std::string, IoError> read_all_fd(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::expected<std::vector<std::string>, IoError> list_directory_names(int dir_fd) {
    // fdopendir takes over the descriptor it gets, so it gets its own, reading from the start.
    int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return std::unexpected(IoError::last());
    DIR* raw = ::fdopendir(own);
    if (raw == nullptr) {
        IoError error = IoError::last();
        ::close(own);
        return std::unexpected(error);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(IoError::last());
            break;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vestral
