#include "desktop_shell/marker_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/file_io.h"
#include "common/io_error.h"
#include "common/unique_fd.h"

namespace vestral::desktop_shell {

namespace {

std::unexpected<std::string> last_error() { return std::unexpected(IoError::last().to_string()); }

}  // namespace

std::expected<void, std::string> replace_marker_file(const std::filesystem::path& home, std::string_view name,
                                                     std::string_view content) {
    if (auto created = create_dir_all(home, kPrivateFolderMode); !created) return std::unexpected(created.error().to_string());
    const auto target = home / name;
    auto temporary = target;
    temporary += ".tmp";
    {
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
        if (!fd.valid()) return last_error();
        while (!content.empty()) {
            const ssize_t n = ::write(fd.get(), content.data(), content.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return last_error();
            if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer").to_string());
            content.remove_prefix(static_cast<size_t>(n));
        }
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) return last_error();
    return {};
}

std::expected<void, std::string> remove_marker_file(const std::filesystem::path& home, std::string_view name) {
    const auto path = home / name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
    return {};
}

}  // namespace vestral::desktop_shell
