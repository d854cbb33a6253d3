#pragma once
// A qualification child learns what to qualify from a record prepared in its home, named after
// the digest of its qualification scope: backends/qualification/<scope digest>.json. Prepared by
// the kernel's backend plugin mode; read here, never written.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend_activation_error.h"
#include "backend/backend_vendor.h"
#include "backend/catalog_backend.h"
#include "json/record.h"

namespace vestral::backend {

inline constexpr uint32_t kQualificationBackendPackSchema = 1;

struct QualificationBackendPack {
    uint32_t schema_version = 0;
    std::string scope_sha256;
    std::string catalog_sha256;
    std::string backend_id;
    BackendVendor vendor = BackendVendor::Unrecognized;
    std::string version;
    std::string artifact_fingerprint;
    std::string host_abi_fingerprint;
    std::string device_target;
    std::string driver_version;
    uint64_t prepared_at_unix_seconds = 0;

    bool operator==(const QualificationBackendPack&) const = default;

    using A = QualificationBackendPack;
    static constexpr auto json_record = json::record(
        "QualificationBackendPack", json::lenient, json::field("schema_version", &A::schema_version),
        json::field("scope_sha256", &A::scope_sha256), json::field("catalog_sha256", &A::catalog_sha256),
        json::field("backend_id", &A::backend_id), json::field("vendor", &A::vendor),
        json::field("version", &A::version), json::field("artifact_fingerprint", &A::artifact_fingerprint),
        json::field("host_abi_fingerprint", &A::host_abi_fingerprint),
        json::field("device_target", &A::device_target), json::field("driver_version", &A::driver_version),
        json::field("prepared_at_unix_seconds", &A::prepared_at_unix_seconds));
};

// The record a qualification child of `entry` on the given device runs, bound to the scope's
// digest and to the catalog file's digest.
QualificationBackendPack qualification_pack_record(const CatalogBackend& entry, std::string scope_sha256,
                                                   std::string catalog_sha256, std::string device_target,
                                                   std::string driver_version, uint64_t prepared_at_unix_seconds);

// SHA-256 of the trimmed scope, which must be 16 to 192 bytes of ASCII letters, digits, "-", ".",
// "/" and "_".
std::expected<std::string, BackendActivationError> qualification_scope_sha256(std::string_view scope);

// <home>/backends/qualification: the folder of the qualification records.
std::filesystem::path qualification_records_dir(const std::filesystem::path& home);

// <home>/backends/qualification/<scope digest>.json; the scope itself never enters a path.
std::expected<std::filesystem::path, BackendActivationError> qualification_record_path(
    const std::filesystem::path& home, std::string_view scope);

// QualificationScopeInvalid "{name} must be lowercase SHA-256" unless `value` is one.
std::expected<void, BackendActivationError> require_lowercase_sha256(std::string_view name, std::string_view value);

// Nothing when the record does not exist; otherwise the record, exactly as read, once its schema,
// digest forms, scope binding and identity pass.
std::expected<std::optional<QualificationBackendPack>, BackendActivationError> read_qualification_pack(
    const std::filesystem::path& home, std::string_view scope);

// Whether this process is a qualification child and, if so, the record it runs: none when
// VESTRAL_BACKEND_QUALIFICATION_SCOPE is unset or blank. A child must be offline, in a home
// without an activation state, with a record bound to the home's cached catalog.json.
std::expected<std::optional<QualificationBackendPack>, BackendActivationError> select_backend_qualification(
    const std::filesystem::path& home);

}  // namespace vestral::backend
