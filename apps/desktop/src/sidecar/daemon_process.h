#pragma once
// Turning a launch plan into a kernel process: loopback port, instance token, command line,
// environment, and output to daemon.log.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "platform/process_child.h"
#include "sidecar/daemon_log_relay.h"
#include "sidecar/launch_plan.h"

namespace vestral::sidecar {

inline constexpr std::string_view kAdminTokenEnv = "VESTRAL_SERVER_PAIRING_ADMIN_TOKEN";

// A loopback port for a kernel. `hold` stays bound (address reuse on, never listening) while the
// kernel starts: a port closed before the kernel binds it may go to another process meanwhile,
// while the kernel, which binds with address reuse, may share it.
struct ReservedAddress {
    std::string address;   // "127.0.0.1:port"
    std::string base_url;  // "http://127.0.0.1:port"
    UniqueFd hold;
};
std::expected<ReservedAddress, std::string> reserve_loopback_port();

// "{nanos since epoch}-{pid}-{counter}" in lower-case hex.
std::string make_instance_token();

struct ServerOptions {
    std::vector<std::string> subject_alt_names;
    std::string admin_token_env;
};

struct DaemonArguments {
    std::vector<std::string> command_line;
    std::string backend;  // "native"
    std::optional<std::filesystem::path> model_pack;
};
DaemonArguments build_daemon_arguments(const std::string& listen_address,
                                       const std::optional<model_store::InstalledPack>& default_pack,
                                       const std::optional<ServerOptions>& server);

// One kernel child as the supervisor holds it.
struct ManagedDaemon {
    platform::ChildProcess child;
    std::filesystem::path binary_path;
    std::string url;
    std::string token;
    std::string backend;
    std::optional<std::string> pairing_admin_token;
    std::optional<std::filesystem::path> model_pack_path;
    std::optional<std::string> certificate_fingerprint;  // server mode: the certificate handed to it
    std::string launch_identity;                         // server mode: what a start with the same settings repeats
    UniqueFd port_hold;                                  // the reservation of the child's port
    std::optional<DaemonLogRelay> log_relay;             // carries its output to daemon.log
};

using StartLogRelay = std::expected<DaemonLogRelay, UniqueFd> (*)(const std::filesystem::path& home, UniqueFd log);

struct DaemonLaunch {
    const DaemonLaunchPlan* plan = nullptr;
    DaemonArguments arguments;
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::string url;
    std::string token;
    StartLogRelay start_relay = &DaemonLogRelay::start;  // tests stand in a relay that cannot start
};

// The child's environment after the inherited one, in order.
std::vector<std::pair<std::string, std::string>> daemon_environment(const DaemonLaunch& launch);

std::expected<ManagedDaemon, std::string> spawn_daemon_process(DaemonLaunch launch, std::string_view label);

}  // namespace vestral::sidecar
