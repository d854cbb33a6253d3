// The whole text of a small system file (/proc, /sys), or none when it cannot be read.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace ggml_cpu {

inline std::optional<std::string> read_text(const std::string & path) {
    std::ifstream f(path);
    if (!f) {
        return std::nullopt;
    }
    std::stringstream buf;
    buf << f.rdbuf();
    return f.bad() ? std::nullopt : std::optional(buf.str());
}

// A system file read again and again, from its start each time: opened once, as path lookup and
// opening cost more than generating /proc/meminfo, which the memory admission reads many times a
// request. Threads may share one; each reading is a pread of its own.
class kept_text_file {
  public:
    explicit kept_text_file(const std::string & path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~kept_text_file() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    kept_text_file(kept_text_file && other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    kept_text_file(const kept_text_file &) = delete;
    kept_text_file & operator=(const kept_text_file &) = delete;

    // The text as the file holds it now; none when it was not opened or a read fails.
    std::optional<std::string> read() const {
        if (fd_ < 0) {
            return std::nullopt;
        }
        std::string text(4096, '\0');
        size_t size = 0;
        for (;;) {
            if (size == text.size()) {
                text.resize(text.size() * 2);
            }
            const ssize_t got = ::pread(fd_, text.data() + size, text.size() - size, (off_t)size);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return std::nullopt;
            }
            if (got == 0) {
                break;
            }
            size += (size_t)got;
        }
        text.resize(size);
        return text;
    }

  private:
    int fd_;
};

} // namespace ggml_cpu
