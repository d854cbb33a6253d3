#include "packs/strong_file_identity.h"

#include <sys/stat.h>

namespace vestral::ggml_runtime {

std::optional<StrongFileIdentity> capture_strong_file_identity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0 || st.st_size < 0) return std::nullopt;
    const auto dev = static_cast<std::uint64_t>(st.st_dev);
    StrongFileIdentity id;
    // dev_t is 64 bits here; fold it so devices that differ in either half stay distinct.
    id.volume_serial_number = static_cast<std::uint32_t>(dev ^ (dev >> 32));
    id.file_index = static_cast<std::uint64_t>(st.st_ino);
    id.len = static_cast<std::uint64_t>(st.st_size);
    id.mtime_secs = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    id.mtime_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    return id;
}

}  // namespace vestral::ggml_runtime
