#include "common/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vestral {

IoError IoError::last() { return from_errno(errno); }

bool is_disk_full(int os_error) { return os_error == ENOSPC || os_error == EDQUOT; }

std::string IoError::to_string() const {
    if (code == 0) return message;
    char buf[256];
    // GNU strerror_r may return a static string rather than fill buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, code);
}

}  // namespace vestral
