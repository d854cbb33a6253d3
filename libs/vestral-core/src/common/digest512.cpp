/*
 * Drives one OpenSSL digest context through init, updates and final, with ok_ carrying the first
 * failure forward so that later calls skip the library.
 */
#include "common/digest512.h"

#include <openssl/evp.h>

namespace vestral {

void Digest512::ContextFree::operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }

Digest512::Digest512(Algorithm algorithm) : context_(EVP_MD_CTX_new()) {
    const EVP_MD* md = algorithm == Algorithm::Sha512 ? EVP_sha512() : EVP_blake2b512();
    ok_ = context_ && md != nullptr && EVP_DigestInit_ex(context_.get(), md, nullptr) == 1;
}

void Digest512::update(std::string_view piece) {
    ok_ = ok_ && EVP_DigestUpdate(context_.get(), piece.data(), piece.size()) == 1;
}

std::optional<Digest512Value> Digest512::finish() {
    Digest512Value out{};
    unsigned int size = 0;
    const bool done = ok_ && EVP_DigestFinal_ex(context_.get(), out.data(), &size) == 1 && size == out.size();
    // Spent either way: a later update does nothing and a second finish returns none.
    ok_ = false;
    if (!done) return std::nullopt;
    return out;
}

}  // namespace vestral
