/*
 * Fills a 32-byte array from getrandom and can spell it as hex, handing a failed system call's
 * error on to the caller.
 */
#include "common/random_token.h"

#include <sys/random.h>

#include <cerrno>

#include "common/text.h"

namespace vestral {

std::expected<std::array<unsigned char, 32>, IoError> random_bytes_32() {
    std::array<unsigned char, 32> out{};
    size_t filled = 0;
    while (filled < out.size()) {
        ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            // A signal came before any byte was delivered; `filled` is unchanged, so the same
            // stretch is asked for again.
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        filled += static_cast<size_t>(n);
    }
    return out;
}

std::expected<std::string, IoError> random_token_hex() {
    auto bytes = random_bytes_32();
    if (!bytes) return std::unexpected(bytes.error());
    return hex_lower(*bytes);
}

}  // namespace vestral
