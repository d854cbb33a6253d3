/*
 * Turns plugin host reports and failures into values and errors the backend manager can act on. A
 * status is read by running the host with `status`, then either checked strictly for its topology
 * or reduced to the name of the active backend. A prepared provider's proof is matched against
 * that status, and an activation receipt is then matched against the proof, so the host ABI
 * fingerprint ties all three together. The functions keep no state, and refusals come back as
 * values.
 */
#include "backend_manager/backend_manager_error.h"

#include "backend_plugin_host/plugin_host.h"
#include "common/unicode_trim.h"

namespace vestral::backend_manager {

namespace {

// A field holding only white space counts as missing in every check below.
bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace

BackendManagerError manager_error(std::string_view kind, std::string message) {
    return BackendManagerError{std::string(kind), std::move(message)};
}

std::unexpected<BackendManagerError> fail_with(std::string_view kind, std::string message) {
    return std::unexpected(manager_error(kind, std::move(message)));
}

// Exact and case-sensitive. "cpu" is not in the set, so a status naming it as the activated
// backend is refused.
bool is_accelerated_backend(std::string_view name) { return name == "vulkan" || name == "cuda" || name == "hip"; }

std::string unknown_backend_text(std::string_view name) { return "unknown backend '" + std::string(name) + "'"; }

// The order decides: the code `qualification_required` wins over any class, so class "io" with
// that code still becomes `kQualificationRequired`.
BackendManagerError backend_error_from_failure(const desktop::BackendProviderFailureView& failure) {
    const std::string& c = failure.failure_class;
    if (failure.code == "qualification_required" || c == "qualification") {
        return manager_error(kinds::kQualificationRequired, failure.message);
    }
    // A cancellation carries no message. Class "cancelled" with another code falls through to
    // `kDownload` and keeps its text.
    if (c == "cancelled" && failure.code == "prepare_cancelled") return BackendManagerError{std::string(kinds::kCancelled), std::nullopt};
    if (c == "attestation" || c == "verification") return manager_error(kinds::kManifestVerify, failure.message);
    if (c == "pack_in_use") return manager_error(kinds::kPackInUse, failure.message);
    if (c == "unsupported_device") return manager_error(kinds::kUnsupportedDevice, failure.message);
    // Retrying the download alone would not help: room must be made first.
    if (c == "io" && failure.code == "disk_full") return manager_error(kinds::kIo, failure.message);
    return manager_error(kinds::kDownload, failure.message);
}

// `backend_error_from_failure` maps this to `kDownload`, since among "io" failures only
// `disk_full` becomes `kIo`.
desktop::BackendProviderFailureView worker_failure(std::string_view join_error) {
    return desktop::failure_record("io", "worker_failed", "backend plugin worker failed: " + std::string(join_error));
}

std::expected<desktop::BackendPluginHostStatus, std::string> check_core_topology(desktop::BackendPluginHostStatus status) {
    if (status.schema_version != 1 || status.host_mode != "neutral_dynamic" || blank(status.host_abi.fingerprint)) {
        return std::unexpected(std::string("bundled open core does not expose the required neutral_dynamic backend host"));
    }
    // Having no activated backend is a valid state, which `active_backend` reports as "cpu".
    if (!status.activated) return status;
    const desktop::ActivatedBackendView& a = *status.activated;
    // The host's fingerprint is known not to be blank here, so the equality also rules out a blank
    // one in the receipt.
    if (!is_accelerated_backend(a.backend_id) || blank(a.vendor) || blank(a.artifact_fingerprint) || blank(a.device_target) ||
        a.host_abi_fingerprint != status.host_abi.fingerprint) {
        return std::unexpected(std::string("open core reported an invalid activated backend receipt"));
    }
    return status;
}

std::expected<desktop::BackendPluginHostStatus, std::string> read_host_status(const sidecar::SidecarHost& host) {
    auto records = backend_plugin_host::run_backend_plugin_host(host, {"status"});
    if (!records) return std::unexpected(records.error());
    return desktop::host_status_from_records(*records, records->last_line);
}

std::expected<desktop::BackendPluginHostStatus, std::string> read_core_topology(const sidecar::SidecarHost& host) {
    auto status = read_host_status(host);
    if (!status) return std::unexpected(status.error());
    return check_core_topology(std::move(*status));
}

// Falls back to "cpu" instead of failing, so it also accepts a status that has not been through
// `check_core_topology`.
std::string active_backend(const desktop::BackendPluginHostStatus& status) {
    if (!status.activated) return "cpu";
    const desktop::ActivatedBackendView& a = *status.activated;
    if (!is_accelerated_backend(a.backend_id) || blank(a.device_target) || a.host_abi_fingerprint != status.host_abi.fingerprint) {
        return "cpu";
    }
    return a.backend_id;
}

// The ABI comparison means something only if the status has a fingerprint, which
// `check_core_topology` ensures.
Managed<void> check_prepared_provider(std::string_view backend, const desktop::BackendPluginHostStatus& status,
                                      const desktop::InstalledBackendView& proof) {
    if (proof.backend_id != backend || blank(proof.vendor) || blank(proof.artifact_fingerprint) || blank(proof.device_target) ||
        proof.host_abi_fingerprint != status.host_abi.fingerprint || proof.size_bytes == 0 || proof.protected_bytes == 0) {
        return fail_with(kinds::kManifestVerify, std::string(kProofMismatchText));
    }
    return {};
}

// Tests equality only: blank fields are ruled out by running `check_prepared_provider` on the same
// proof first.
Managed<void> check_activation_receipt(std::string_view backend, const desktop::InstalledBackendView& proof,
                                       const desktop::ActivatedBackendView& receipt) {
    if (receipt.backend_id != backend || receipt.vendor != proof.vendor || receipt.host_abi_fingerprint != proof.host_abi_fingerprint ||
        receipt.artifact_fingerprint != proof.artifact_fingerprint || receipt.device_target != proof.device_target) {
        return fail_with(kinds::kManifestVerify, std::string(kReceiptMismatchText));
    }
    return {};
}

}  // namespace vestral::backend_manager
