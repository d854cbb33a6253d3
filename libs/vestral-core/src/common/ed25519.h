#pragma once
// Ed25519 signature checks (RFC 8032, cofactorless: the encoding of [s]B - [k]A must equal R).
#include <array>
#include <span>
#include <string_view>

#include "common/digest512.h"

namespace vestral {

// True when the 32 bytes decompress to a point of the curve. OpenSSL accepts any 32 bytes as a
// raw public key, so callers that must tell a bad key from a bad signature ask here first.
bool ed25519_public_key_is_point(std::span<const unsigned char, 32> public_key);

// False for a non-canonical s, a key that is not a point, or a signature that does not match.
bool ed25519_verify(std::span<const unsigned char, 32> public_key, std::string_view message,
                    std::span<const unsigned char, 64> signature);

// ed25519_verify over a message that arrives in pieces, none of which is kept: the check hashes
// the message once, so it needs no copy of it. Its result is the one ed25519_verify gives.
class Ed25519PiecewiseVerifier {
public:
    Ed25519PiecewiseVerifier(std::span<const unsigned char, 32> public_key,
                             std::span<const unsigned char, 64> signature);
    void update(std::string_view piece);
    // Once, after the last piece.
    bool verify();

private:
    std::array<unsigned char, 32> public_key_{};
    std::array<unsigned char, 64> signature_{};
    Digest512 hash_{Digest512::Algorithm::Sha512};
};

}  // namespace vestral
