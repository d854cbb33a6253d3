/*
 * Builds, locates and checks the activation record, and decides from a catalog entry whether its
 * pack may run. The stored record is checked for form only: nothing here compares it with the
 * catalog, so a caller holding a record that passed still has to match it to an entry. No state is
 * kept between calls.
 */
#include "backend/activation_state.h"

#include "backend/backend_digests.h"
#include "backend/content_object.h"
#include "backend/dotted_version.h"
#include "backend/stored_pack_record.h"
#include "common/unicode_trim.h"

namespace vestral::backend {

// The target and driver come from the caller, not from the qualified values in the entry, and the
// entry's state is not tested here; require_catalog_activation does that.
ActivatedBackendPack activated_pack_record(const CatalogBackend& entry, std::string device_target,
                                           std::string driver_version, uint64_t activated_at_unix_seconds) {
    const CatalogBackendActivation& a = entry.activation;
    // A digest absent from the catalog becomes an empty string without an error; digest format is
    // checked on reading.
    return {.schema_version = kActivatedBackendPackSchema,
            .backend_id = entry.id,
            .vendor = entry.vendor,
            .version = entry.version,
            .artifact_fingerprint = backend_artifact_fingerprint(entry),
            .host_abi_fingerprint = entry.host_abi.fingerprint,
            .device_target = std::move(device_target),
            .driver_version = std::move(driver_version),
            .qualification_source_catalog_sha256 = a.qualification_source_catalog_sha256.value_or(""),
            .hardware_evidence_sha256 = a.hardware_evidence_sha256.value_or(""),
            .correctness_matrix_sha256 = a.correctness_matrix_sha256.value_or(""),
            .correctness_receipts_sha256 = a.correctness_receipts_sha256.value_or(""),
            .activated_at_unix_seconds = activated_at_unix_seconds};
}

std::filesystem::path backend_activation_state_path(const std::filesystem::path& home) {
    return home / "backends" / "active.json";
}

std::expected<std::optional<ActivatedBackendPack>, BackendActivationError> read_backend_activation_state(
    const std::filesystem::path& home) {
    const std::filesystem::path path = backend_activation_state_path(home);
    auto read = read_stored_pack_record<ActivatedBackendPack>(path, kActivatedBackendPackSchema);
    // A failed read and an empty optional both pass through unchanged. Past this line a record
    // exists, and `record` refers into `read`.
    if (!read || !*read) return read;
    const ActivatedBackendPack& record = **read;
    // A target of whitespace alone counts as missing, and a driver version that is present but not
    // dotted decimal gives the same error.
    if (trim_unicode_whitespace(record.device_target).empty() || !is_dotted_decimal_version(record.driver_version)) {
        return std::unexpected(BackendActivationError::live_identity_missing());
    }
    for (const std::string* digest : {&record.qualification_source_catalog_sha256, &record.hardware_evidence_sha256,
                                      &record.correctness_matrix_sha256, &record.correctness_receipts_sha256}) {
        if (!is_lower_hex_sha256(*digest)) {
            return std::unexpected(BackendActivationError::invalid_record(
                path, "activation qualification bindings must be lowercase SHA-256"));
        }
    }
    return read;
}

std::expected<void, BackendActivationError> require_catalog_activation(const CatalogBackend& entry) {
    const CatalogBackendActivation& a = entry.activation;
    // Presence is all that counts: four digests plus the qualified target and driver. With five of
    // the six set, even an Activated entry is refused.
    const bool all_evidence = a.qualification_source_catalog_sha256 && a.hardware_evidence_sha256 &&
                              a.qualified_device_target && a.qualified_driver_version &&
                              a.correctness_matrix_sha256 && a.correctness_receipts_sha256;
    if (a.state == BackendActivationState::Activated && all_evidence) return {};
    return std::unexpected(BackendActivationError::catalog_state_refused(entry.id, activation_state_word(a.state)));
}

}  // namespace vestral::backend
