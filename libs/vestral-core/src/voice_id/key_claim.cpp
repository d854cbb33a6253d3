#include "voice_id/key_claim.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

#include "common/sha256.h"

namespace vestral::voice_id {
namespace {

// 62 bits of the key's digest: two keys share a byte (and refuse each other) once in 2^62.
off_t key_offset(std::string_view key) {
    const Sha256Digest d = sha256(std::span(reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
    return static_cast<off_t>(v >> 2);
}

}  // namespace

std::expected<std::optional<KeyClaim>, int> KeyClaim::take(const std::filesystem::path& lock_file, std::string_view key) {
    UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return std::unexpected(errno);
    // An open-file lock, not a process one: two claims in one kernel refuse each other too, and
    // closing another descriptor of the file lets go of nothing.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = key_offset(key);
    lock.l_len = 1;
    if (::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0) return KeyClaim(std::move(fd));
    if (errno == EAGAIN || errno == EACCES) return std::optional<KeyClaim>{};
    return std::unexpected(errno);
}

}  // namespace vestral::voice_id
