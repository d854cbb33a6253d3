#pragma once
// The front end's administration of the server-mode kernel: pairing requests, paired devices,
// models and an allow-listed set of the kernel's own endpoints, sent with the administrator
// token to the pinned server.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "records/pairing_records.h"
#include "remote_server/operator_client.h"
#include "remote_server/server_mode.h"

namespace vestral::remote_server {

struct PairingRequestView {
    std::string id;
    std::string device_name;
    std::string safety_code;
    std::string requested_at;
    static constexpr auto json_record = json::record(
        "PairingRequest", json::lenient, json::field("id", &PairingRequestView::id),
        json::field("device_name", &PairingRequestView::device_name),
        json::field("safety_code", &PairingRequestView::safety_code),
        json::field("requested_at", &PairingRequestView::requested_at));
};

struct PairedDeviceView {
    std::string id;
    std::string device_name;
    std::string paired_at;
    std::optional<std::string> last_seen;
    static constexpr auto json_record = json::record(
        "PairedDevice", json::lenient, json::field("id", &PairedDeviceView::id),
        json::field("device_name", &PairedDeviceView::device_name),
        json::field("paired_at", &PairedDeviceView::paired_at), json::field("last_seen", &PairedDeviceView::last_seen));
};

struct RemoteServerState {
    std::string listen_address;
    uint16_t port = 0;
    std::vector<PairingRequestView> pending_requests;
    std::vector<PairedDeviceView> paired_devices;
    static constexpr auto json_record = json::record(
        "RemoteServerState", json::lenient, json::field("listen_address", &RemoteServerState::listen_address),
        json::field("port", &RemoteServerState::port),
        json::field("pending_requests", &RemoteServerState::pending_requests),
        json::field("paired_devices", &RemoteServerState::paired_devices));
};

bool is_operator_path_allowed(std::string_view method, std::string_view path);
std::expected<std::string, std::string> validate_remote_device_id(std::string_view text);
// "now" up to 300 s, "today" up to a day, nothing when older.
std::optional<std::string> relative_time_label(uint64_t unix_seconds, uint64_t now_unix_seconds);

// Succeeds only for a 2xx status.
std::expected<OperatorReply, std::string> remote_server_json_request(const RemoteServerEndpoint& endpoint,
                                                                     const std::string& method, const std::string& path,
                                                                     const std::optional<std::string>& body);

std::expected<RemoteServerState, std::string> remote_server_pairing_state(sidecar::DaemonSupervisor& s);
std::expected<RemoteServerState, std::string> remote_server_approve_device(sidecar::DaemonSupervisor& s,
                                                                          const std::string& request_id);
std::expected<RemoteServerState, std::string> remote_server_reject_device(sidecar::DaemonSupervisor& s,
                                                                         const std::string& request_id);
std::expected<RemoteServerState, std::string> remote_server_remove_device(sidecar::DaemonSupervisor& s,
                                                                         const std::string& device_id);
std::expected<desktop::RemoteHttpReply, std::string> remote_server_get_models(sidecar::DaemonSupervisor& s);
std::expected<desktop::RemoteHttpReply, std::string> remote_server_operator_json(sidecar::DaemonSupervisor& s,
                                                                                const std::string& method,
                                                                                const std::string& path,
                                                                                const std::optional<std::string>& body);

}  // namespace vestral::remote_server
