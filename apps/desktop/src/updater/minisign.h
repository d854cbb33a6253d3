#pragma once
// minisign signatures checked with OpenSSL: Ed25519 over the data ("Ed") or over its
// BLAKE2b-512 digest ("ED"), plus the global signature that binds the trusted comment.
#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace vestral::desktop {

struct MinisignPublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// The key line of a minisign public key file (base64 of "Ed", key id and key), or the base64 of
// the whole file.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

inline constexpr std::string_view kUpdateSignatureMismatch = "The update does not match its signature";

// Whether the whole content of the open regular file `fd`, read from its start, carries the
// minisign signature `signature_file` (the whole text of a signature file), prehashed or legacy
// (which signs the data itself): either way the file is read through a bounded buffer. The result
// is the signature's trusted comment, which the global signature binds to the signature.
std::expected<std::string, std::string> verify_minisign_file(int fd, std::string_view signature_file,
                                                             const MinisignPublicKey& key);

// minisign shows key ids as the little-endian 64-bit number in upper-case hex.
std::string minisign_key_id_text(const std::array<unsigned char, 8>& key_id);

}  // namespace vestral::desktop
