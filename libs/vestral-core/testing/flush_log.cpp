/*
 * Defines an fsync that stands in for the C library's in this program: it has the live FlushLog,
 * if there is one, note the descriptor, then calls the real fsync found with dlsym.
 */
#include "flush_log.h"

#include <dlfcn.h>

#include <algorithm>

namespace vestral::testing {

namespace {

std::mutex active_mutex;
FlushLog* active = nullptr;

}  // namespace

FlushLog::FlushLog() {
    std::lock_guard lock(active_mutex);
    active = this;
}

FlushLog::~FlushLog() {
    std::lock_guard lock(active_mutex);
    active = nullptr;
}

std::vector<Flush> FlushLog::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void FlushLog::note(int fd) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The descriptor's /proc link gives its path; a failed read leaves the path empty instead of
    // throwing.
    Flush flush{fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec), {}, 0};
    if (fs::is_directory(flush.path, ec)) {
        for (const auto& entry : fs::directory_iterator(flush.path, ec)) flush.names.push_back(entry.path().filename().string());
        std::sort(flush.names.begin(), flush.names.end());
    } else {
        flush.size = fs::file_size(flush.path, ec);
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(flush));
}

}  // namespace vestral::testing

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    {
        // Held through note(), so the log cannot be destroyed midway; let go before the real call,
        // whose failure does not undo the note.
        std::lock_guard lock(vestral::testing::active_mutex);
        if (vestral::testing::active != nullptr) vestral::testing::active->note(fd);
    }
    return real(fd);
}
