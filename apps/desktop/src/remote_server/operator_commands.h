/*
 * Gives a caller that holds a DaemonSupervisor one free function per administrative action, plus
 * two checks on text that need no supervisor. Failures come back as the error string of a
 * std::expected. The pairing calls yield a RemoteServerState, while the model and generic calls
 * yield a RemoteHttpReply.
 */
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
#include "records/remote_compute_state.h"
#include "sidecar/operator_client.h"
#include "sidecar/server_mode.h"

namespace vestral::remote_server {

using desktop::RemoteServerState;
using sidecar::OperatorReply;
using sidecar::RemoteServerEndpoint;

bool is_operator_path_allowed(std::string_view method, std::string_view path);
// On success the caller gets a string of its own, which stays valid after the viewed text is gone.
std::expected<std::string, std::string> validate_remote_device_id(std::string_view text);

std::expected<RemoteServerState, std::string> remote_server_pairing_state(sidecar::DaemonSupervisor& s);
// Approving and rejecting take a request id, removing takes a device id. Both are plain strings,
// so the compiler does not catch one passed for the other.
std::expected<RemoteServerState, std::string> remote_server_approve_device(sidecar::DaemonSupervisor& s,
                                                                          const std::string& request_id);
std::expected<RemoteServerState, std::string> remote_server_reject_device(sidecar::DaemonSupervisor& s,
                                                                         const std::string& request_id);
std::expected<RemoteServerState, std::string> remote_server_remove_device(sidecar::DaemonSupervisor& s,
                                                                         const std::string& device_id);
std::expected<desktop::RemoteHttpReply, std::string> remote_server_get_models(sidecar::DaemonSupervisor& s);
// An absent body is distinct from an empty one: std::nullopt against an empty string.
std::expected<desktop::RemoteHttpReply, std::string> remote_server_operator_json(sidecar::DaemonSupervisor& s,
                                                                                const std::string& method,
                                                                                const std::string& path,
                                                                                const std::optional<std::string>& body);

}  // namespace vestral::remote_server
