/*
 * Computes SHA-256 through OpenSSL's EVP interface, either piecewise with an object or in one call
 * over bytes, a descriptor or a path. The constructor readies the context, updates may follow in
 * any number, and finishing ends the computation, so an object yields one digest. A failing
 * OpenSSL call is an assertion, while a failing read comes back as an IoError.
 */
#include "common/sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "common/assert.h"
#include "common/file_io.h"
#include "common/text.h"

namespace vestral {

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    VESTRAL_ASSERT(state_->ctx != nullptr, "SHA-256 context allocation failed");
    VESTRAL_ASSERT(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1, "SHA-256 init failed");
}

// These members are defined here because destroying the unique_ptr needs the complete State. A
// moved-from object holds a null state_ and must not be updated or finished.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const unsigned char> bytes) {
    VESTRAL_ASSERT(EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) == 1, "SHA-256 update failed");
}

void Sha256::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    VESTRAL_ASSERT(EVP_DigestFinal_ex(state_->ctx, out.data(), &len) == 1 && len == out.size(),
                   "SHA-256 final failed");
    return out;
}

Sha256Digest sha256(std::span<const unsigned char> bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

std::string sha256_hex(std::span<const unsigned char> bytes) { return hex_lower(sha256(bytes)); }

std::string sha256_hex(std::string_view bytes) {
    return sha256_hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::expected<std::string, IoError> sha256_hex_of_fd(int fd) {
    Sha256 h;
    std::vector<unsigned char> buf(1 << 20);
    off_t offset = 0;
    for (;;) {
        // An explicit offset makes hashing begin at byte 0 wherever the descriptor stands and
        // leaves its file position alone; the descriptor must be seekable.
        ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
        if (n < 0) {
            // A signal that interrupts the read has consumed nothing, so the same offset is tried
            // again.
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        if (n == 0) break;
        h.update(std::span(buf.data(), static_cast<size_t>(n)));
        offset += n;
    }
    return hex_lower(h.finish());
}

std::expected<SizedSha256, IoError> sha256_of_regular_file(const std::filesystem::path& path, int extra_open_flags) {
    auto file = open_regular_file(path, extra_open_flags);
    if (!file) return std::unexpected(file.error());
    // The descriptor is only borrowed: `file` keeps ownership and must live until the loop ends.
    const int fd = file->get();
    Sha256 h;
    std::array<unsigned char, 65536> buf;
    SizedSha256 out;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        if (n == 0) break;
        h.update(std::span<const unsigned char>(buf.data(), static_cast<size_t>(n)));
        const auto chunk = static_cast<std::uint64_t>(n);
        // The test comes before the addition because an unsigned sum would wrap: with 10 left
        // below the maximum, a chunk of 65536 gives UINT64_MAX.
        out.byte_count = out.byte_count > UINT64_MAX - chunk ? UINT64_MAX : out.byte_count + chunk;
    }
    out.hex = hex_lower(h.finish());
    return out;
}

}  // namespace vestral
