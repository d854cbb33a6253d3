#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "common/unique_fd.h"

namespace vestral {

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return std::unexpected(IoError::last());
    UniqueFd fd(raw);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (bytes && !is_valid_utf8(*bytes)) {
        return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
    }
    return bytes;
}

std::expected<void, IoError> create_dir_all(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EEXIST));
    return {};
}

}  // namespace vestral
