/*
 * Checks signatures by two routes: one OpenSSL call over a whole message, or a hash fed in pieces
 * whose digest then goes into the curve equation. The piecewise route hashes R and the key on
 * construction, so the message bytes given to update must follow in their order before verify.
 */
#include "common/ed25519.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "common/ed25519_curve.h"

namespace vestral {

bool ed25519_public_key_is_point(std::span<const unsigned char, 32> public_key) {
    return ed25519_curve::decodes_to_point(public_key);
}

bool ed25519_verify(std::span<const unsigned char, 32> public_key, std::string_view message,
                    std::span<const unsigned char, 64> signature) {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // A key object or context that OpenSSL could not make reads as a failed check, not as a
    // separate error.
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Ed25519PiecewiseVerifier::Ed25519PiecewiseVerifier(std::span<const unsigned char, 32> public_key,
                                                   std::span<const unsigned char, 64> signature) {
    // Copied because verify needs both again, when the caller's spans may be gone.
    std::copy(public_key.begin(), public_key.end(), public_key_.begin());
    std::copy(signature.begin(), signature.end(), signature_.begin());
    // k = SHA-512(R || A || message)
    hash_.update(std::string_view(reinterpret_cast<const char*>(signature_.data()), 32));
    hash_.update(std::string_view(reinterpret_cast<const char*>(public_key_.data()), public_key_.size()));
}

void Ed25519PiecewiseVerifier::update(std::string_view piece) { hash_.update(piece); }

bool Ed25519PiecewiseVerifier::verify() {
    // This spends the hash, so a second verify returns false even for a good signature.
    const auto digest = hash_.finish();
    if (!digest) return false;
    const std::span<const unsigned char, 64> signature(signature_);
    // The signature's first half is R, its second half s.
    return ed25519_curve::signature_equation_holds(public_key_, signature.first<32>(), signature.last<32>(), *digest);
}

}  // namespace vestral
