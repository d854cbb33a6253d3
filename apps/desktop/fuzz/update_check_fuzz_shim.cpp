// The updater side of the update check fuzz target, built with g++ and instrumented: a release
// manifest as the server sends it, the artifact bytes and a trusted comment, split by NUL bytes.
// Every "@SIG@" in the manifest becomes a minisign signature of the artifact under the target's
// own updater key with that trusted comment, so inputs reach past the signature check. The
// manifest is read for this platform, then the release is checked as installing checks it. What
// must hold: a refusal has a text; a release that passes every check is a valid version newer
// than the running one, comes from a URL libcurl reads as https with a host, and carries a
// signature that OpenSSL verifies under the updater key for the version offered.
#include <curl/curl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/unique_fd.h"
#include "common/unicode_trim.h"
#include "updater/semver.h"
#include "updater/update_checker.h"
#include "updater/update_commands.h"
#include "updater/update_download.h"

namespace {

using namespace vestral::desktop;

[[noreturn]] void broken() { __builtin_trap(); }

void check_refusal(std::string_view refusal) {
    if (refusal.empty()) broken();
}

constexpr std::array<unsigned char, 8> kKeyId = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string blake2b512(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_blake2b512(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

// The updater key of this target: a fixed Ed25519 seed, so that seeds stay reproducible.
const EVP_PKEY* updater_key() {
    static const std::unique_ptr<EVP_PKEY, PkeyFree> key([] {
        std::array<unsigned char, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(7 * i + 1);
        return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    }());
    return key.get();
}

std::string sign(std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, const_cast<EVP_PKEY*>(updater_key()));
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return signature;
}

bool openssl_verifies(std::string_view message, std::string_view signature) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (signature.size() != 64) return false;
    EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, const_cast<EVP_PKEY*>(updater_key()));
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string key_bytes() { return std::string(reinterpret_cast<const char*>(kKeyId.data()), kKeyId.size()); }

std::string public_key_line() {
    std::string raw(32, '\0');
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(updater_key(), reinterpret_cast<unsigned char*>(raw.data()), &size);
    return base64("Ed" + key_bytes() + raw);
}

// The base64 of a prehashed minisign signature file, as manifests carry it.
std::string signature_text(std::string_view artifact, std::string_view trusted_comment) {
    const std::string signature = sign(blake2b512(artifact));
    const std::string global = sign(signature + std::string(trusted_comment));
    return base64("untrusted comment: signature from the fuzz key\n" + base64("ED" + key_bytes() + signature) +
                  "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(global) + "\n");
}

std::string with_signatures(std::string_view manifest, const std::string& signature) {
    constexpr std::string_view kToken = "@SIG@";
    std::string out;
    for (std::size_t at = manifest.find(kToken); at != std::string_view::npos; at = manifest.find(kToken)) {
        out += manifest.substr(0, at);
        out += signature;
        manifest.remove_prefix(at + kToken.size());
    }
    out += manifest;
    return out;
}

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool curl_reads_https_with_host(const std::string& url) {
    std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return true;  // never fetched
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
    const bool ok = scheme != nullptr && std::string_view(scheme) == "https" && host != nullptr && *host != '\0';
    curl_free(scheme);
    curl_free(host);
    return ok;
}

// The signature file as the manifest carries it (white space around it aside), verified by OpenSSL over the artifact's digest
// and its trusted comment; the comment must name exactly the offered version.
void check_signed_offer(const Update& update, std::string_view artifact) {
    auto file = vestral::base64_decode(vestral::trim_unicode_whitespace(update.signature));
    if (!file) broken();
    std::string_view lines = *file;
    std::string_view line[4];
    for (auto& l : line) {
        const std::size_t nl = lines.find('\n');
        l = lines.substr(0, nl);
        if (l.ends_with('\r')) l.remove_suffix(1);
        lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
    }
    auto signature = vestral::base64_decode(line[1]);
    auto global = vestral::base64_decode(line[3]);
    if (!signature || signature->size() != 74 || !global) broken();
    const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
    const std::string_view ed = std::string_view(*signature).substr(10);
    const std::string digest = algorithm == "ED" ? blake2b512(artifact) : std::string(artifact);
    if (!openssl_verifies(digest, ed)) broken();
    constexpr std::string_view kTrusted = "trusted comment: ";
    const std::string_view comment = line[2].substr(kTrusted.size());
    if (!openssl_verifies(std::string(ed) + std::string(comment), *global)) broken();
    const std::string field = "version:" + update.version;
    std::size_t named = 0;
    for (std::size_t at = comment.find("version:"); at != std::string_view::npos; at = comment.find("version:", at + 1)) {
        const bool starts = at == 0 || comment[at - 1] == ' ' || comment[at - 1] == '\t';
        if (!starts) continue;
        ++named;
        const std::size_t end = comment.find_first_of(" \t", at);
        if (comment.substr(at, end == std::string_view::npos ? end : end - at) != field) broken();
    }
    if (named != 1) broken();
}

}  // namespace

extern "C" void vestral_update_check_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\0');
    const std::string_view manifest = input.substr(0, first);
    input.remove_prefix(first == std::string_view::npos ? input.size() : first + 1);
    const std::size_t second = input.find('\0');
    const std::string_view artifact = input.substr(0, second);
    const std::string_view trusted_comment =
        second == std::string_view::npos ? std::string_view() : input.substr(second + 1);

    static const UpdaterSettings settings = [] {
        UpdaterSettings s;
        s.download_host = "https://download.vestral.invalid";
        s.mirror = "https://mirror.vestral.invalid";
        s.public_key = public_key_line();
        s.current_version = std::string(kDesktopVersion);
        s.platform = "linux-x86_64";
        return s;
    }();
    const std::string body = with_signatures(manifest, signature_text(artifact, trusted_comment));
    auto update = update_from_manifest(settings, "https://download.vestral.invalid/desktop/stable/latest.json", body);
    if (!update) return check_refusal(update.error());
    outcomes[0] = 1;
    if (auto newer = ensure_update_is_newer(update->current_version, update->version); !newer) {
        return check_refusal(newer.error());
    }
    outcomes[0] = 2;
    if (auto source = check_update_source(*update); !source) return check_refusal(source.error());
    outcomes[0] = 3;
    // The check reads the artifact from a file, as the download leaves it.
    const vestral::UniqueFd file(::memfd_create("artifact", MFD_CLOEXEC));
    if (!file.valid() || ::write(file.get(), artifact.data(), artifact.size()) != static_cast<ssize_t>(artifact.size())) broken();
    if (auto verified = verify_downloaded_update(settings, *update, file.get()); !verified) {
        return check_refusal(verified.error());
    }
    outcomes[0] = 4;
    auto offered = parse_semver(update->version);
    auto running = parse_semver(settings.current_version);
    if (!offered || !running || compare_semver(*offered, *running) != std::strong_ordering::greater) broken();
    if (compare_semver(*running, *offered) != std::strong_ordering::less) broken();
    if (!curl_reads_https_with_host(update->download_url)) broken();
    check_signed_offer(*update, artifact);
}
