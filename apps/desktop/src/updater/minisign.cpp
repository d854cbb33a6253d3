#include "updater/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/ed25519.h"
#include "common/unicode_trim.h"

namespace vestral::desktop {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::expected<std::string, std::string> blake2b512(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_blake2b512(), nullptr) != 1 || size != 64) {
        return std::unexpected("BLAKE2b-512 is not available");
    }
    return std::string(reinterpret_cast<const char*>(digest), size);
}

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
        raw = lines.size() >= 2 ? base64_decode(lines[1]) : std::nullopt;
    }
    if (!raw || raw->size() != 42) return std::unexpected("The updater public key is not a minisign public key");
    if (raw->compare(0, 2, "Ed") != 0) return std::unexpected("The updater public key is not an Ed25519 minisign key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<std::string, std::string> verify_minisign(std::string_view data, std::string_view signature_file,
                                                        const MinisignPublicKey& key) {
    auto lines = split_lines(signature_file);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return std::unexpected("The update signature is not a minisign signature");
    }
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    if (!sig || sig->size() != 74 || !global || global->size() != 64) {
        return std::unexpected("The update signature is not a minisign signature");
    }
    const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") {
        return std::unexpected("The update signature uses an unsupported algorithm");
    }
    std::array<unsigned char, 8> sig_key_id{};
    std::memcpy(sig_key_id.data(), sig->data() + 2, 8);
    if (sig_key_id != key.key_id) {
        return std::unexpected(fmt::format("The update was signed with key {} instead of the updater key {}",
                                           minisign_key_id_text(sig_key_id), minisign_key_id_text(key.key_id)));
    }
    std::string digest;
    if (algorithm == "ED") {
        auto d = blake2b512(data);
        if (!d) return std::unexpected(d.error());
        digest = std::move(*d);
    }
    std::span<const unsigned char, 64> signature(reinterpret_cast<const unsigned char*>(sig->data() + 10), 64);
    if (!ed25519_verify(key.key, algorithm == "ED" ? std::string_view(digest) : data, signature)) {
        return std::unexpected("The update does not match its signature");
    }
    // The global signature covers the signature and the trusted comment.
    const std::string_view trusted = lines[2].substr(kTrusted.size());
    std::string bound = sig->substr(10, 64);
    bound += trusted;
    std::span<const unsigned char, 64> global_signature(reinterpret_cast<const unsigned char*>(global->data()), 64);
    if (!ed25519_verify(key.key, bound, global_signature)) {
        return std::unexpected("The trusted comment of the update signature does not match its signature");
    }
    return std::string(trusted);
}

}  // namespace vestral::desktop
