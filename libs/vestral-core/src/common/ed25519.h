#pragma once
// Ed25519 signature checks (RFC 8032, cofactorless: the encoding of [s]B - [k]A must equal R).
#include <span>
#include <string_view>

namespace vestral {

// True when the 32 bytes decompress to a point of the curve. OpenSSL accepts any 32 bytes as a
// raw public key, so callers that must tell a bad key from a bad signature ask here first.
bool ed25519_public_key_is_point(std::span<const unsigned char, 32> public_key);

// False for a non-canonical s, a key that is not a point, or a signature that does not match.
bool ed25519_verify(std::span<const unsigned char, 32> public_key, std::string_view message,
                    std::span<const unsigned char, 64> signature);

}  // namespace vestral
