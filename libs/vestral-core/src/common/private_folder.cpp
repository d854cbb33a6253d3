/*
 * Checks a folder's type, owner and write bits from one stat call and words the reason for a
 * refusal.
 */
#include "common/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vestral {

std::optional<std::string> unsafe_private_folder(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fmt::format("could not inspect {}: {}", dir.string(), std::strerror(errno));
    // Mode 0755 passes; 0775 fails on the group bit, and 1777 fails despite its sticky bit.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fmt::format("{} is not a folder only this user may write to", dir.string());
    }
    return std::nullopt;
}

}  // namespace vestral
