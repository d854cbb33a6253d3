#include "derived_text/store_lock.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/file_io.h"

namespace vestral::derived_text {

std::chrono::milliseconds lock_retry_pause(unsigned attempt) {
    return std::chrono::milliseconds(attempt >= 6 ? 250 : std::min(250, 5 << attempt));
}

std::expected<ExclusiveFileLock, std::string> lock_derived_text_store(const std::filesystem::path& home, std::chrono::milliseconds wait) {
    if (auto made = create_dir_all(home, kPrivateFolderMode); !made) return std::unexpected(made.error().to_string());
    const auto start = std::chrono::steady_clock::now();
    for (unsigned attempt = 0;; attempt = std::min(attempt + 1, 1000u)) {
        auto lock = ExclusiveFileLock::try_acquire(home / kLockFileName);
        if (lock) return std::move(*lock);
        if (lock.error().code != EWOULDBLOCK) return std::unexpected(std::string("DERIVED_TEXT_STORE_LOCK_IO: store lock open failed"));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed >= wait) return std::unexpected(std::string(kLockTimeout));
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wait - elapsed, lock_retry_pause(attempt)));
        if (std::chrono::steady_clock::now() - start >= wait) return std::unexpected(std::string(kLockTimeout));
    }
}

}  // namespace vestral::derived_text
