#pragma once
// A fresh self-signed TLS server certificate (ECDSA P-256) naming the given subject alternative
// names; IP literals become IP entries, everything else DNS entries.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vestral {

struct SelfSignedCertificate {
    std::string certificate_pem;
    std::string private_key_pem;
    std::string sha256_fingerprint;  // lower-case hex SHA-256 of the certificate's DER form
};

std::expected<SelfSignedCertificate, std::string> make_self_signed_certificate(
    const std::vector<std::string>& subject_alt_names);

// Lower-case hex SHA-256 of the DER form of one PEM certificate.
std::expected<std::string, std::string> certificate_pem_fingerprint(std::string_view certificate_pem);

}  // namespace vestral
