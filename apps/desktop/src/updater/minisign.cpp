/*
 * Reads minisign public keys and checks an open file against the text of a signature file.
 * Verification goes through a fixed order: the signature text is taken apart and its key id
 * compared with the key, then the file's bytes are streamed through BLAKE2b-512 or straight into
 * an Ed25519 verifier, and last the global signature is checked over the trusted comment. That
 * comment is handed out only when both signatures hold. Failures travel as message texts in
 * std::expected.
 */
#include "updater/minisign.h"

#include <cstring>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/digest512.h"
#include "common/ed25519.h"
#include "common/fd_io.h"
#include "common/io_error.h"
#include "common/unicode_trim.h"

namespace vestral::desktop {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::string read_failure(const IoError& error) { return fmt::format("The update could not be read: {}", error.to_string()); }

// The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
// newline adds no empty line, while a blank line in between is kept, so line positions stay
// meaningful to the callers.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace

// The id bytes are stored lowest first, so they are printed from the last to the first: 01 02 03
// 04 05 06 07 08 shows as 0807060504030201.
std::string minisign_key_id_text(const std::array<unsigned char, 8>& key_id) {
    std::string out;
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
    auto raw = base64_decode(trim_unicode_whitespace(text));
    // The base64 of a whole key file: its second line is the key line.
    if (raw && raw->starts_with(kUntrusted)) {
        const auto lines = split_lines(*raw);
        // `lines` points into the string held by `raw`, so the decode has to finish before the
        // assignment replaces it; nothing reads `lines` afterwards. A file without a second line
        // becomes nullopt and fails the size check below.
        raw = lines.size() >= 2 ? base64_decode(lines[1]) : std::nullopt;
    }
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42. The exact size is what keeps the
    // fixed-offset copies below within the string.
    if (!raw || raw->size() != 42) return std::unexpected("The updater public key is not a minisign public key");
    if (raw->compare(0, 2, "Ed") != 0) return std::unexpected("The updater public key is not an Ed25519 minisign key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

namespace {

struct SignatureParts {
    bool prehashed = false;  // "ED": what is signed is the BLAKE2b-512 digest of the data
    std::string signature;   // algorithm, key id and the signature itself
    std::string trusted_comment;
    std::string global_signature;
};

std::expected<SignatureParts, std::string> read_signature(std::string_view signature_file, const MinisignPublicKey& key) {
    auto lines = split_lines(signature_file);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return std::unexpected("The update signature is not a minisign signature");
    }
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature. Later code takes 64 bytes at
    // offset 10 without checking again.
    if (!sig || sig->size() != 74 || !global || global->size() != 64) {
        return std::unexpected("The update signature is not a minisign signature");
    }
    const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") {
        return std::unexpected("The update signature uses an unsupported algorithm");
    }
    std::array<unsigned char, 8> sig_key_id{};
    std::memcpy(sig_key_id.data(), sig->data() + 2, 8);
    // A wrong key is reported here by name, before the file is read. The id only selects the
    // message; whether the signature holds is decided by the Ed25519 check.
    if (sig_key_id != key.key_id) {
        return std::unexpected(fmt::format("The update was signed with key {} instead of the updater key {}",
                                           minisign_key_id_text(sig_key_id), minisign_key_id_text(key.key_id)));
    }
    // `algorithm` is a view into `*sig`. Braced initializers are evaluated left to right, so the
    // comparison is done before the string is moved; `prehashed` must stay ahead of `signature` in
    // the struct.
    return SignatureParts{algorithm == "ED", std::move(*sig), std::string(lines[2].substr(kTrusted.size())),
                          std::move(*global)};
}

// The span points into `parts`, which must stay alive and unchanged while it is used.
std::span<const unsigned char, 64> signature_of(const SignatureParts& parts) {
    return std::span<const unsigned char, 64>(reinterpret_cast<const unsigned char*>(parts.signature.data() + 10), 64);
}

// Hands the file, read from its start, to `take` in bounded pieces. Nothing maps it: a file cut
// short meanwhile reads short, where touching a mapping past its end would kill the process.
template <typename Take>
std::expected<void, std::string> read_pieces(int fd, Take take) {
    std::vector<unsigned char> buffer(std::size_t{1} << 16);
    for (std::uint64_t at = 0;;) {
        auto n = read_at(fd, at, buffer);
        if (!n) return std::unexpected(read_failure(n.error()));
        take(std::string_view(reinterpret_cast<const char*>(buffer.data()), *n));
        at += *n;
        // A read that does not fill the buffer counts as the end of the file. A file of exactly
        // 65536 bytes therefore takes a second read of 0 bytes, and `take` must accept an empty
        // piece.
        if (*n < buffer.size()) return {};
    }
}

// Whether the signature holds for the file's content: a prehashed one signs its BLAKE2b-512
// digest, a legacy one the content itself, which Ed25519 also checks in a single pass.
std::expected<bool, std::string> file_signed(const SignatureParts& parts, int fd, const MinisignPublicKey& key) {
    if (parts.prehashed) {
        Digest512 hash(Digest512::Algorithm::Blake2b512);
        auto read = read_pieces(fd, [&](std::string_view piece) { hash.update(piece); });
        if (!read) return std::unexpected(std::move(read.error()));
        const auto digest = hash.finish();
        if (!digest) return std::unexpected(std::string("BLAKE2b-512 is not available"));
        // The signed message is the digest's bytes themselves, not their hex text.
        return ed25519_verify(key.key, std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()),
                              signature_of(parts));
    }
    Ed25519PiecewiseVerifier verifier(key.key, signature_of(parts));
    auto read = read_pieces(fd, [&](std::string_view piece) { verifier.update(piece); });
    if (!read) return std::unexpected(std::move(read.error()));
    return verifier.verify();
}

}  // namespace

std::expected<std::string, std::string> verify_minisign_file(int fd, std::string_view signature_file,
                                                             const MinisignPublicKey& key) {
    auto parts = read_signature(signature_file, key);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto data_signed = file_signed(*parts, fd, key);
    // An error means the check could not be carried out, for example on a failed read; a plain
    // false means it ran and the content does not match.
    if (!data_signed) return std::unexpected(std::move(data_signed.error()));
    if (!*data_signed) return std::unexpected(std::string(kUpdateSignatureMismatch));
    // The global signature covers the signature and the trusted comment.
    std::string bound = parts->signature.substr(10, 64);
    // The bound message is the 64 signature bytes without algorithm and key id, then the comment
    // without its "trusted comment: " prefix. A comment moved over from another signature thus
    // fails, even though the file itself matches.
    bound += parts->trusted_comment;
    std::span<const unsigned char, 64> global_signature(
        reinterpret_cast<const unsigned char*>(parts->global_signature.data()), 64);
    if (!ed25519_verify(key.key, bound, global_signature)) {
        return std::unexpected("The trusted comment of the update signature does not match its signature");
    }
    return std::move(parts->trusted_comment);
}

}  // namespace vestral::desktop
