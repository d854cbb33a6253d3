#pragma once
// The one error of the kernel commands, as the front end receives it ({"kind", "message"}; a
// cancellation has no message), and the checks on what the backend-plugin mode reports: the
// host's topology, the prepared provider proof and the activation receipt.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"
#include "records/backend_plugin_records.h"
#include "sidecar/sidecar_host.h"

namespace vestral::backend_manager {

namespace kinds {
inline constexpr std::string_view kUnknownBackend = "unknown_backend";
inline constexpr std::string_view kManifestVerify = "manifest_verify";
inline constexpr std::string_view kQualificationRequired = "qualification_required";
inline constexpr std::string_view kUnsupportedDevice = "unsupported_device";
inline constexpr std::string_view kDownload = "download";
inline constexpr std::string_view kDaemonRestartFailed = "daemon_restart_failed";
inline constexpr std::string_view kCoreAnchorUnavailable = "core_anchor_unavailable";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kPackInUse = "pack_in_use";
inline constexpr std::string_view kIo = "io";
}  // namespace kinds

struct BackendManagerError {
    std::string kind;
    std::optional<std::string> message;  // none only for a cancellation
    bool operator==(const BackendManagerError&) const = default;

    static constexpr auto json_record =
        json::record("BackendManagerError", json::lenient, json::field("kind", &BackendManagerError::kind),
                     json::field("message", &BackendManagerError::message, json::omit_if_absent));
};

template <class T>
using Managed = std::expected<T, BackendManagerError>;

BackendManagerError manager_error(std::string_view kind, std::string message);
std::unexpected<BackendManagerError> fail_with(std::string_view kind, std::string message);

inline constexpr std::string_view kProofMismatchText =
    "open core returned an incomplete or ABI-mismatched prepared provider proof";
inline constexpr std::string_view kReceiptMismatchText = "open core activation receipt did not match its signed prepared provider";

// "vulkan", "cuda" or "hip", exactly.
bool is_accelerated_backend(std::string_view name);
std::string unknown_backend_text(std::string_view name);

BackendManagerError backend_error_from_failure(const desktop::BackendProviderFailureView& failure);
desktop::BackendProviderFailureView worker_failure(std::string_view join_error);

// The host's status when it is the neutral host this application drives and any activation it
// reports is valid; otherwise the reason.
std::expected<desktop::BackendPluginHostStatus, std::string> check_core_topology(desktop::BackendPluginHostStatus status);
// Runs "status" on the calling thread and reads its last record.
std::expected<desktop::BackendPluginHostStatus, std::string> read_host_status(const sidecar::SidecarHost& host);
// The same status, checked.
std::expected<desktop::BackendPluginHostStatus, std::string> read_core_topology(const sidecar::SidecarHost& host);
// The backend the host runs: a valid accelerated activation's, else "cpu".
std::string active_backend(const desktop::BackendPluginHostStatus& status);

Managed<void> check_prepared_provider(std::string_view backend, const desktop::BackendPluginHostStatus& status,
                                      const desktop::InstalledBackendView& proof);
Managed<void> check_activation_receipt(std::string_view backend, const desktop::InstalledBackendView& proof,
                                       const desktop::ActivatedBackendView& receipt);

}  // namespace vestral::backend_manager
