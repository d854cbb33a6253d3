/*
 * Writes and removes small files in the home directory and turns system errors into text.
 */
#include "desktop_shell/marker_file.h"

#include <unistd.h>

#include <cerrno>

#include "common/atomic_write.h"
#include "common/file_io.h"
#include "common/io_error.h"

namespace vestral::desktop_shell {

namespace {

// Depends on errno, so it must directly follow the failed call, before another call can change it.
std::unexpected<std::string> last_error() { return std::unexpected(IoError::last().to_string()); }

}  // namespace

std::expected<void, std::string> replace_marker_file(const std::filesystem::path& home, std::string_view name,
                                                     std::string_view content) {
    if (auto created = create_dir_all(home, kPrivateFolderMode); !created) return std::unexpected(created.error().to_string());
    const auto target = home / name;
    auto temporary = target;
    // Appends to the full name, so "a.b" becomes "a.b.tmp". Staying in the target's folder keeps
    // both on one file system, which a rename needs.
    temporary += ".tmp";
    if (auto written = write_file_atomically_through(target, temporary, content, kPrivateFileMode); !written) {
        return std::unexpected(written.error().to_string());
    }
    return {};
}

std::expected<void, std::string> remove_marker_file(const std::filesystem::path& home, std::string_view name) {
    const auto path = home / name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
    return {};
}

}  // namespace vestral::desktop_shell
