#pragma once
// The second kernel child that serves paired client machines over TLS when the stored
// remote-compute role is server. The application makes its certificate and its administrator
// token, so operator requests go only to the kernel whose certificate it pinned.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/daemon_supervisor.h"
#include "sidecar/operator_client.h"

namespace vestral::sidecar {

struct ServerListen {
    std::string address;
    uint16_t port = 8080;
};

// From desktop_remote_compute.json: the listen settings while the role is server.
std::expected<std::optional<ServerListen>, std::string> server_listen_address();
std::optional<std::string> primary_lan_ipv4();

struct RemoteServerEndpoint {
    std::string host;
    uint16_t port = 0;
    std::string admin_token;
    std::string certificate_fingerprint;
};

// "vstr_adm_" and 64 lower-case hex digits.
std::expected<std::string, std::string> make_pairing_admin_token();
std::vector<std::string> server_subject_alt_names(const std::string& listen_address,
                                                  const std::optional<std::string>& lan_ipv4);

std::expected<void, std::string> start_remote_compute_server(DaemonSupervisor& s,
                                                             const SidecarHost& host,
                                                             const std::optional<std::filesystem::path>& explicit_executable);
std::expected<RemoteServerEndpoint, std::string> remote_server_endpoint(DaemonSupervisor& s);
// The exit watch's look at the server-mode child: one that ended is reaped and recorded. A start
// in progress holds the slot's lock and looks at the slot itself, so the watch passes over it.
void notice_remote_server_exit(DaemonSupervisor& s);
// Ends the server-mode child and forgets a recorded exit; the caller holds remote_server_mutex.
void stop_remote_server(DaemonSupervisor& s);
// Succeeds only for a 2xx status.
std::expected<OperatorReply, std::string> remote_server_json_request(const RemoteServerEndpoint& endpoint,
                                                                     const std::string& method, const std::string& path,
                                                                     const std::optional<std::string>& body);

// Command `remote_server_sync`.
std::expected<void, std::string> remote_server_sync(const SidecarHost& host, DaemonSupervisor& s);

}  // namespace vestral::sidecar
