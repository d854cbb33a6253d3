/*
 * Prepares and spawns a kernel process. A caller reserves a port, builds the arguments from its
 * address, makes a token and hands all of it over in a DaemonLaunch. The spawn then connects the
 * child's output to daemon.log and returns the ManagedDaemon that owns the process. The port
 * reservation stays with the caller, who has to move it into that record.
 */
#include "sidecar/daemon_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "common/file_io.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "desktop_log/stage_record.h"
#include "sidecar/daemon_log.h"

namespace vestral::sidecar {

std::expected<ReservedAddress, std::string> reserve_loopback_port() {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed, so sin_port is 0 and bind lets the system choose a free port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Must be set before bind, or the kernel could not bind the same port while this socket holds
    // it.
    const int reuse = 1;
    if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return std::unexpected("Could not reserve an Vestral daemon loopback port: " + IoError::last().to_string());
    }
    // Only the socket knows which port was chosen, so the address is read back from it.
    socklen_t len = sizeof addr;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return std::unexpected("Could not read reserved Vestral daemon address: " + IoError::last().to_string());
    }
    std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    return ReservedAddress{address, "http://" + address, std::move(fd)};
}

std::string make_instance_token() {
    static std::atomic<uint64_t> counter{0};
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before the epoch gives a negative count, which is taken as 0.
    unsigned __int128 n = nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0;
    // The counter keeps tokens apart when two calls read the same time. For example, 255 ns, pid
    // 4096 and the first call give "ff-1000-0".
    return hex_number(n) + "-" + hex_number(static_cast<uint32_t>(getpid())) + "-" + hex_number(counter.fetch_add(1));
}

DaemonArguments build_daemon_arguments(const std::string& listen_address,
                                       const std::optional<model_store::InstalledPack>& default_pack,
                                       const std::optional<ServerOptions>& server) {
    DaemonArguments out;
    out.backend = "native";
    out.command_line = {"serve", "--addr", listen_address, "--parent-pid", std::to_string(getpid()), "--backend", "native"};
    if (default_pack) {
        out.model_pack = std::filesystem::path(default_pack->path);
        out.command_line.insert(out.command_line.end(), {"--model-pack", default_pack->path});
    } else {
        out.command_line.emplace_back("--no-model");
    }
    if (server) {
        out.command_line.emplace_back("--tls-self-signed");
        // The flag is repeated for each name: a and b give "--tls-san a --tls-san b".
        for (const auto& name : server->subject_alt_names) out.command_line.insert(out.command_line.end(), {"--tls-san", name});
        // Passes the name of an environment variable, which keeps the token itself off the command
        // line.
        out.command_line.insert(out.command_line.end(), {"--pairing-admin-token-env", server->admin_token_env});
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> daemon_environment(const DaemonLaunch& launch) {
    std::vector<std::pair<std::string, std::string>> env;
    env.emplace_back("VESTRAL_HOME", launch.plan->home.string());
    if (auto* url = std::get_if<CatalogUrlSource>(&launch.plan->catalog_source)) {
        env.emplace_back("VESTRAL_CATALOG_URL", url->url);
    } else if (auto* seeded = std::get_if<SeededCatalogSource>(&launch.plan->catalog_source)) {
        env.emplace_back("VESTRAL_CATALOG_FILE", seeded->file.string());
        env.emplace_back("VESTRAL_CATALOG_IDENTITY", seeded->identity);
    }
    env.emplace_back("VESTRAL_DOWNLOAD_SOURCE", launch.plan->download_source);
    env.emplace_back("VESTRAL_SERVER_INSTANCE_TOKEN", launch.token);
    // Appended last, after the fixed variables; a forced cpu backend arrives this way.
    env.insert(env.end(), launch.extra_env.begin(), launch.extra_env.end());
    return env;
}

std::expected<ManagedDaemon, std::string> spawn_daemon_process(DaemonLaunch launch, std::string_view label) {
    // launch.plan must be non-null and point to a plan that lives until this call returns, since
    // only the pointer is held.
    const DaemonLaunchPlan& plan = *launch.plan;
    (void)create_dir_all(plan.home, kPrivateFolderMode);
    UniqueFd log = open_rotated_daemon_log(plan.home);
    std::optional<DaemonLogRelay> relay;
    if (log.valid()) {
        // Without a relay the kernel writes daemon.log itself, unrotated while it runs.
        auto started = launch.start_relay(plan.home, std::move(log));
        // The relay took ownership of log, so on failure the descriptor has to be taken back from
        // the error.
        if (started) relay = std::move(*started);
        else log = std::move(started.error());
    }
    platform::ProcessSpec spec;
    spec.executable = plan.executable;
    spec.arguments = launch.arguments.command_line;
    spec.environment = platform::child_environment(daemon_environment(launch));
    spec.stdout_fd = relay ? relay->child_end() : log.get();
    spec.stderr_fd = spec.stdout_fd;
    desktop_log::log_startup_stage("sidecar", "spawn_dispatch");
    auto child = platform::ChildProcess::spawn(spec);
    // Returning here destroys the relay and with it the last write end, so its thread sees the end
    // of the pipe and finishes.
    if (!child) {
        return std::unexpected("Could not start " + std::string(label) + " '" + plan.executable.string() +
                               "': " + child.error().to_string());
    }
    // While this process keeps its own copy of the write end, the pipe would not end when the
    // child exits, and the relay thread would stay in poll.
    if (relay) relay->close_child_end();
    // Initialised by position, so a field added to ManagedDaemon in between shifts these values.
    ManagedDaemon daemon{std::move(*child), plan.executable, std::move(launch.url), std::move(launch.token),
                         launch.arguments.backend, std::nullopt, launch.arguments.model_pack, std::nullopt};
    daemon.log_relay = std::move(relay);
    return daemon;
}

}  // namespace vestral::sidecar
