#pragma once
// The home's activation decision: backends/active.json names the one accelerator pack the
// engine may run, with the device target and driver it was qualified on and the digests of that
// qualification's evidence. Written by the kernel's backend plugin mode; read here, never written.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "backend/backend_activation_error.h"
#include "backend/backend_vendor.h"
#include "backend/catalog_backend.h"
#include "json/record.h"

namespace vestral::backend {

inline constexpr uint32_t kActivatedBackendPackSchema = 2;

struct ActivatedBackendPack {
    uint32_t schema_version = 0;
    std::string backend_id;
    BackendVendor vendor = BackendVendor::Unrecognized;
    std::string version;
    std::string artifact_fingerprint;
    std::string host_abi_fingerprint;
    std::string device_target;
    std::string driver_version;
    std::string qualification_source_catalog_sha256;
    std::string hardware_evidence_sha256;
    std::string correctness_matrix_sha256;
    std::string correctness_receipts_sha256;
    uint64_t activated_at_unix_seconds = 0;

    bool operator==(const ActivatedBackendPack&) const = default;

    using A = ActivatedBackendPack;
    static constexpr auto json_record = json::record(
        "ActivatedBackendPack", json::lenient, json::field("schema_version", &A::schema_version),
        json::field("backend_id", &A::backend_id), json::field("vendor", &A::vendor),
        json::field("version", &A::version), json::field("artifact_fingerprint", &A::artifact_fingerprint),
        json::field("host_abi_fingerprint", &A::host_abi_fingerprint),
        json::field("device_target", &A::device_target), json::field("driver_version", &A::driver_version),
        json::field("qualification_source_catalog_sha256", &A::qualification_source_catalog_sha256),
        json::field("hardware_evidence_sha256", &A::hardware_evidence_sha256),
        json::field("correctness_matrix_sha256", &A::correctness_matrix_sha256),
        json::field("correctness_receipts_sha256", &A::correctness_receipts_sha256),
        json::field("activated_at_unix_seconds", &A::activated_at_unix_seconds));
};

// The record that activates `entry` on the device it was qualified on: the catalog's identity
// and evidence digests, the live target and driver.
ActivatedBackendPack activated_pack_record(const CatalogBackend& entry, std::string device_target,
                                           std::string driver_version, uint64_t activated_at_unix_seconds);

// <home>/backends/active.json
std::filesystem::path backend_activation_state_path(const std::filesystem::path& home);

// Nothing when the file does not exist; otherwise the record, exactly as read, once its schema,
// live identity and evidence digests pass.
std::expected<std::optional<ActivatedBackendPack>, BackendActivationError> read_backend_activation_state(
    const std::filesystem::path& home);

// A catalog entry may be run as the product's pack only when the catalog itself says activated
// with all six evidence digests; otherwise CatalogStateRefused with the entry's state word.
std::expected<void, BackendActivationError> require_catalog_activation(const CatalogBackend& entry);

}  // namespace vestral::backend
