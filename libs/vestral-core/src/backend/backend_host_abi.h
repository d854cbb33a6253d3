#pragma once
// How a host was built, as far as a backend plugin depends on it. Carried by catalog entries and
// installed packs and compared with this build's own; texts are held exactly as read, since the
// comparisons are byte for byte.
#include <cstdint>
#include <string>

#include "json/record.h"

namespace vestral::backend {

struct BackendHostAbi {
    uint32_t schema_version = 0;
    std::string fingerprint;
    std::string target;
    std::string crt;
    std::string toolchain;
    std::string compile_flags_sha256;
    uint32_t ggml_backend_api_version = 0;
    std::string ggml_revision;
    std::string ggml_headers_sha256;
    std::string vestral_ffi_sha256;
    std::string vestral_extension_sha256;

    friend bool operator==(const BackendHostAbi&, const BackendHostAbi&) = default;

    using A = BackendHostAbi;
    static constexpr auto json_record = json::record(
        "BackendHostAbi", json::lenient, json::field("schema_version", &A::schema_version),
        json::field("fingerprint", &A::fingerprint), json::field("target", &A::target), json::field("crt", &A::crt),
        json::field("toolchain", &A::toolchain, json::defaulted()),
        json::field("compile_flags_sha256", &A::compile_flags_sha256, json::defaulted()),
        json::field("ggml_backend_api_version", &A::ggml_backend_api_version),
        json::field("ggml_revision", &A::ggml_revision), json::field("ggml_headers_sha256", &A::ggml_headers_sha256),
        json::field("vestral_ffi_sha256", &A::vestral_ffi_sha256),
        json::field("vestral_extension_sha256", &A::vestral_extension_sha256, json::defaulted()));
};

// All eleven fields, texts byte for byte; callers that only care about the fingerprint compare it.
inline bool host_abi_equals(const BackendHostAbi& a, const BackendHostAbi& b) { return a == b; }

}  // namespace vestral::backend
