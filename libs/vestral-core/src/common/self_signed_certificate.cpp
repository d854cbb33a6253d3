/*
 * Builds a P-256 key and a certificate signed with that same key, all in memory, and returns both
 * as PEM text with the SHA-256 of the certificate's DER form. While the certificate is filled in,
 * `ok` carries the first failure past the later steps to a single exit.
 * certificate_pem_fingerprint parses PEM and hashes it through the same helper, so a certificate
 * made here gives the same fingerprint again. Failures are reported as text taken from OpenSSL's
 * error queue.
 */
#include "common/self_signed_certificate.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

#include "common/text.h"

namespace vestral {
namespace {

// The free function is part of the type, so the pointers below need no deleter passed to them.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Takes the oldest queued error and drops the rest, so they can't show up in the message of a
// later failure. With nothing queued the text is `what` alone.
std::string openssl_error(std::string_view what) {
    std::string text(what);
    if (unsigned long code = ERR_get_error(); code != 0) {
        std::array<char, 256> buf{};
        ERR_error_string_n(code, buf.data(), buf.size());
        text += ": ";
        text += buf.data();
    }
    ERR_clear_error();
    return text;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The bytes still belong to the BIO, so they are copied out before it is freed.
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

std::string der_fingerprint(X509* cert) {
    unsigned char* der = nullptr;
    // With a null `der` OpenSSL allocates the buffer itself, hence the OPENSSL_free below; a
    // failed encoding gives an empty fingerprint.
    int len = i2d_X509(cert, &der);
    if (len <= 0) return {};
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(der, static_cast<size_t>(len), digest.data());
    OPENSSL_free(der);
    return hex_lower(digest);
}

bool add_alt_names(X509* cert, const std::vector<std::string>& names) {
    NamesPtr list(sk_GENERAL_NAME_new_null());
    if (!list) return false;
    for (const auto& name : names) {
        GENERAL_NAME* entry = nullptr;
        if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
            entry = GENERAL_NAME_new();
            if (!entry) {
                ASN1_OCTET_STRING_free(ip);
                return false;
            }
            // The entry owns `ip` from here on, as the list owns the entry once pushed; until then
            // each failure path frees its own.
            GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
        } else {
            // A name that is no address is expected here, so the failed parse must not leave an
            // error behind.
            ERR_clear_error();
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            if (!dns || !ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size()))) {
                ASN1_IA5STRING_free(dns);
                return false;
            }
            entry = GENERAL_NAME_new();
            if (!entry) {
                ASN1_IA5STRING_free(dns);
                return false;
            }
            GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
        }
        if (!sk_GENERAL_NAME_push(list.get(), entry)) {
            GENERAL_NAME_free(entry);
            return false;
        }
    }
    // The extension is encoded from the list, which stays ours to free; the first 0 marks it
    // non-critical.
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, 0) == 1;
}

}  // namespace

std::expected<SelfSignedCertificate, std::string> make_self_signed_certificate(
    const std::vector<std::string>& subject_alt_names) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected(openssl_error("could not generate the TLS key"));
    X509Ptr cert(X509_new());
    if (!cert) return std::unexpected(openssl_error("could not create the TLS certificate"));

    std::array<unsigned char, 16> serial{};
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
        return std::unexpected(openssl_error("could not draw the certificate serial"));
    }
    // Clearing the top bit turns a first byte of 0xff into 0x7f, so the number also fits 16 bytes
    // in DER without a leading zero.
    serial[0] &= 0x7f;  // a positive serial
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    // Versions count from zero: 2 means v3, the one that allows extensions such as the alternative
    // names.
    ok = ok && X509_set_version(cert.get(), 2) == 1;
    // Starting an hour back lets a peer whose clock runs slightly behind accept the certificate at
    // once.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
    // Counted from now, not from the start date: 825 days, or 71,280,000 seconds.
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825) != nullptr;
    X509_NAME* subject = X509_get_subject_name(cert.get());
    ok = ok && X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("Vestral kernel"), -1, -1, 0) == 1;
    // The name is copied, so the subject has to be filled in before it becomes the issuer.
    ok = ok && X509_set_issuer_name(cert.get(), subject) == 1;
    ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1;
    ok = ok && add_alt_names(cert.get(), subject_alt_names);
    // The signature covers every field set above, so it comes last; success returns its length,
    // not 1.
    ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) return std::unexpected(openssl_error("could not build the TLS certificate"));

    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key's PEM is unencrypted and loads without a passphrase.
    if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::unexpected(openssl_error("could not encode the TLS certificate"));
    }
    return SelfSignedCertificate{bio_text(cert_bio.get()), bio_text(key_bio.get()), der_fingerprint(cert.get())};
}

std::expected<std::string, std::string> certificate_pem_fingerprint(std::string_view certificate_pem) {
    // The BIO reads the caller's bytes in place; of several certificates in the text only the
    // first is parsed.
    BioPtr bio(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
    if (!bio) return std::unexpected(openssl_error("could not read the certificate"));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) return std::unexpected(openssl_error("could not read the certificate"));
    return der_fingerprint(cert.get());
}

}  // namespace vestral
