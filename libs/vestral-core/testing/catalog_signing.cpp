/*
 * Makes or loads an Ed25519 private key through OpenSSL and signs catalog manifests with it. The
 * catalog's bytes enter a manifest as their SHA-256, and the signature is made over a message
 * derived from that manifest, not over the catalog itself. Signing and export failures throw,
 * whereas a development key that cannot be loaded gives an empty optional.
 */
#include "catalog_signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include <array>
#include <stdexcept>

#include "common/sha256.h"
#include "common/text.h"
#include "json/record.h"

namespace vestral::testing {

// Owns one reference to the OpenSSL key. Freeing null is allowed, so a constructor that throws
// after a failed generation still cleans up.
struct CatalogSigningKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

CatalogSigningKey::CatalogSigningKey() : key_(std::make_unique<Key>()) {
    key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key_->pkey == nullptr) throw std::runtime_error("Ed25519 key generation failed");
}

std::optional<CatalogSigningKey> CatalogSigningKey::local_development() {
    // The macro gives a file path, not PEM text.
    const std::string pem = VESTRAL_LOCAL_DEV_CATALOG_KEY_PEM;
    if (pem.empty()) return std::nullopt;
    FILE* file = std::fopen(pem.c_str(), "r");
    if (file == nullptr) return std::nullopt;
    EVP_PKEY* pkey = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (pkey == nullptr) return std::nullopt;
    CatalogSigningKey key;
    // The default constructor has already generated a random pair, which would leak if the loaded
    // key simply overwrote its pointer.
    EVP_PKEY_free(key.key_->pkey);
    key.key_->pkey = pkey;
    return key;
}

// Defaulted here, where Key is complete, because unique_ptr needs the full type to delete it. A
// moved-from object holds no Key and may only be destroyed or assigned to.
CatalogSigningKey::~CatalogSigningKey() = default;
CatalogSigningKey::CatalogSigningKey(CatalogSigningKey&&) noexcept = default;
CatalogSigningKey& CatalogSigningKey::operator=(CatalogSigningKey&&) noexcept = default;

std::string CatalogSigningKey::public_key_hex() const {
    std::array<unsigned char, 32> raw{};
    // Goes in as the buffer's capacity and comes back as the length written.
    size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_->pkey, raw.data(), &size) != 1 || size != raw.size()) {
        throw std::runtime_error("Ed25519 public key export failed");
    }
    return hex_lower(raw);
}

std::string CatalogSigningKey::sign_hex(std::string_view message) const {
    std::array<unsigned char, 64> signature{};
    size_t size = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument is null and the message is signed in a
    // single call. The chain stops at the first failure, and the context is freed before the throw
    // below.
    bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
              EVP_DigestSign(ctx, signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || size != signature.size()) throw std::runtime_error("Ed25519 signing failed");
    return hex_lower(signature);
}

catalog::CatalogSignatureManifest CatalogSigningKey::sign_manifest(std::string_view catalog,
                                                                   std::string_view catalog_url, std::uint64_t epoch,
                                                                   std::string_view key_id) const {
    catalog::CatalogSignatureManifest manifest{
        .schema_version = 1,
        .catalog_url = std::string(catalog_url),
        .catalog_sha256 = sha256_hex(catalog),
        .catalog_epoch = epoch,
        .signature = {.algorithm = "ed25519", .key_id = std::string(key_id), .value = {}},
    };
    // Signed last, once the other fields are set; changing a field the message covers afterwards
    // makes the signature stale.
    manifest.signature.value = sign_hex(catalog::catalog_manifest_message(manifest));
    return manifest;
}

std::string CatalogSigningKey::manifest_text(std::string_view catalog, std::string_view catalog_url,
                                             std::uint64_t epoch, std::string_view key_id) const {
    return manifest_json(sign_manifest(catalog, catalog_url, epoch, key_id));
}

// Serialises the manifest as it stands without signing again, so a field altered after
// sign_manifest keeps the old signature.
std::string manifest_json(const catalog::CatalogSignatureManifest& manifest) {
    return json::to_text(manifest, json::Style::Pretty);
}

}  // namespace vestral::testing
