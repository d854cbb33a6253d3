#pragma once
// Ed25519 curve arithmetic for the checks OpenSSL offers only as one call over a whole message.
// Encodings decode as OpenSSL decodes them: the top bit is the sign of x, and a y past the field's
// prime counts modulo it.
#include <span>

namespace vestral::ed25519_curve {

// Whether some x completes the encoded y to a point of the curve.
bool decodes_to_point(std::span<const unsigned char, 32> encoding);

// Whether the encoding of [s]B - [k]A is `r`, k being the 64-byte little-endian `digest` modulo the
// group order L; false for an s not below L or an A that is not a point.
bool signature_equation_holds(std::span<const unsigned char, 32> public_key, std::span<const unsigned char, 32> r,
                              std::span<const unsigned char, 32> s, std::span<const unsigned char, 64> digest);

}  // namespace vestral::ed25519_curve
