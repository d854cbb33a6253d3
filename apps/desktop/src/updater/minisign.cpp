#include "updater/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/unicode_trim.h"

namespace vestral::desktop {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool ed25519_verify(const MinisignPublicKey& key, std::string_view message, const unsigned char* signature) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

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

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view line) {
    auto raw = base64_decode(trim_unicode_whitespace(line));
    if (!raw || raw->size() != 42) return std::unexpected("The updater public key is not a minisign public key");
    if (raw->compare(0, 2, "Ed") != 0) return std::unexpected("The updater public key is not an Ed25519 minisign key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view signature_file,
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
    const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    if (!ed25519_verify(key, algorithm == "ED" ? std::string_view(digest) : data, signature)) {
        return std::unexpected("The update does not match its signature");
    }
    // The global signature covers the signature and the trusted comment.
    std::string bound = sig->substr(10, 64);
    bound += lines[2].substr(kTrusted.size());
    if (!ed25519_verify(key, bound, reinterpret_cast<const unsigned char*>(global->data()))) {
        return std::unexpected("The trusted comment of the update signature does not match its signature");
    }
    return {};
}

}  // namespace vestral::desktop
