#include "common/sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/assert.h"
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
        ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        if (n == 0) break;
        h.update(std::span(buf.data(), static_cast<size_t>(n)));
        offset += n;
    }
    return hex_lower(h.finish());
}

}  // namespace vestral
