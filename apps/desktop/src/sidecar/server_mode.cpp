#include "sidecar/server_mode.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "common/file_io.h"
#include "common/random_token.h"
#include "common/self_signed_certificate.h"
#include "config/paths.h"
#include "desktop_log/desktop_log.h"
#include "common/unicode_trim.h"
#include "common/utf8_lossy.h"
#include "json/reader.h"
#include "records/daemon_records.h"
#include "sidecar/operator_client.h"
#include "sidecar/download_settings.h"

namespace vestral::sidecar {
namespace fs = std::filesystem;

std::expected<std::optional<ServerListen>, std::string> server_listen_address() {
    auto home = config::resolve_home_dir();
    if (!home) return std::optional<ServerListen>{};
    auto text = read_text_file(*home / "desktop_remote_compute.json");
    if (!text) {
        if (text.error().is_not_found()) return std::optional<ServerListen>{};
        return std::unexpected("Failed to read remote compute state: " + text.error().to_string());
    }
    auto doc = json::parse(*text);
    if (!doc || !doc->as_object()) {
        return std::unexpected("Failed to parse remote compute state: " +
                               (doc ? std::string("expected an object") : doc.error().message));
    }
    const json::Value* role = doc->find("role");
    if (!role || !role->as_string() || *role->as_string() != "server") return std::optional<ServerListen>{};
    ServerListen listen{"127.0.0.1", 8080};
    if (const json::Value* server = doc->find("server")) {
        if (const json::Value* a = server->find("listen_address"); a && a->as_string()) listen.address = *a->as_string();
        if (const json::Value* p = server->find("port"); p && p->as_number() && p->as_number()->kind() == json::Number::Kind::U64 &&
                                                        p->as_number()->u64() <= 65535) {
            listen.port = static_cast<uint16_t>(p->as_number()->u64());
        }
    }
    return std::optional<ServerListen>{listen};
}

std::optional<std::string> primary_lan_ipv4() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP) ||
            (it->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        bool usable = a != 0 && (a >> 24) != 127 && (a >> 16) != 0xA9FE && (a >> 28) != 0xE && a != 0xFFFFFFFF;
        if (!usable) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    freeifaddrs(list);
    return found;
}

std::expected<std::string, std::string> make_pairing_admin_token() {
    auto hex = random_token_hex();
    if (!hex) return std::unexpected(std::string("OS CSPRNG unavailable for pairing admin token"));
    return "vstr_adm_" + *hex;
}

std::vector<std::string> server_subject_alt_names(const std::string& listen_address,
                                                  const std::optional<std::string>& lan_ipv4) {
    std::vector<std::string> names;
    auto add = [&](const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    if (listen_address != "::" && listen_address != "0.0.0.0") names.push_back(listen_address);
    add("localhost");
    add("127.0.0.1");
    if (lan_ipv4) add(*lan_ipv4);
    return names;
}

namespace {

// IP literal and port as "ip:port" or "[v6]:port".
std::string socket_text(const std::string& address, uint16_t port) {
    bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::optional<std::string> canonical_ip(const std::string& text) {
    unsigned char buf[16];
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(inet_ntop(AF_INET, buf, out, sizeof out));
    if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(inet_ntop(AF_INET6, buf, out, sizeof out));
    return std::nullopt;
}

std::string loopback_for(const std::string& address) {
    if (address == "0.0.0.0") return "127.0.0.1";
    if (address == "::") return "::1";
    return address;
}

// What a running server must share with a new launch to be kept: executable, address, backend and
// environment (so a changed download setting or token restarts it), but not the per-start secrets
// (instance token, certificate, administrator token). As before, a new default model alone does not
// cut its clients off.
std::string launch_identity(const DaemonLaunch& launch) {
    std::string out = launch.plan->executable.lexically_normal().string() + '\0' + launch.url + '\0' + launch.arguments.backend;
    for (const auto& [name, value] : daemon_environment(launch)) {
        if (name != "VESTRAL_SERVER_INSTANCE_TOKEN") out += '\0' + name + '=' + value;
    }
    return out;
}

// A server kernel that goes or comes back cuts its clients off: the log says when and why.
void log_server_change(const std::string& what) { desktop_log::append_desktop_log_line("sidecar: " + what, false); }

// The slot's child ended or cannot be inspected (caller holds the slot's lock): the slot empties
// and keeps the reason for the endpoint; an exit is recorded as the local kernel's are.
std::string drop_ended_server(DaemonSupervisor& s,
                              const std::expected<std::optional<platform::ExitStatus>, IoError>& ended) {
    std::string reason;
    if (!ended) {
        log_server_change("the server-mode kernel cannot be inspected: " + ended.error().to_string());
        reason = "Could not inspect Vestral remote server status: " + ended.error().to_string();
    } else {
        const std::string status = (*ended)->to_string();
        log_server_change("the server-mode kernel exited with status " + status);
        log_kernel_exit("remote_server_crashed", **ended, config::resolve_home_dir());
        reason = "Vestral remote server exited with status " + status + ".";
    }
    s.remote_server.reset();
    s.remote_server_exit = reason;
    return reason;
}

// What the readiness probe needs of the starting child, copied before the slot takes it.
struct ServerProbe {
    std::string host;
    uint16_t port = 0;
    uint32_t pid = 0;
    std::string token;
    std::string fingerprint;
    std::string admin_token;
};

// The starting child is still there (the teardown did not end it) and alive.
std::optional<std::string> check_server_startup(DaemonSupervisor& s, uint32_t pid) {
    std::lock_guard starting(s.starting_server_mutex);
    if (!s.starting_server || s.starting_server->child.pid() != pid) return std::string(kSupervisionEndedText);
    auto ended = s.starting_server->child.try_wait();
    if (ended && !*ended) return std::nullopt;
    return "the server-mode kernel exited during startup" + (ended ? " with status " + (*ended)->to_string() : std::string());
}

// The server-mode kernel must answer its pinned, authenticated health probe as this instance.
std::expected<void, std::string> await_server_ready(DaemonSupervisor& s, const ServerProbe& server) {
    auto deadline = std::chrono::steady_clock::now() + s.limits.ready_timeout;
    std::string last_failure = "no answer";
    for (;;) {
        if (auto error = check_server_startup(s, server.pid)) return std::unexpected(*error);
        // The kernel names its instance only to a caller holding the administrator token.
        OperatorRequest probe{server.host, server.port, server.fingerprint, "GET", "/health", server.admin_token, "",
                              std::chrono::seconds(3)};
        auto reply = send_operator_request(probe);
        if (!reply) {
            last_failure = reply.error();
        } else if (reply->status == 200) {
            auto health = desktop::health_probe_from_bytes(reply->body);
            if (health && desktop::answers_as_instance(*health, server.pid, server.token)) {
                return {};
            }
            last_failure = "the answering server is not this instance";
        } else {
            last_failure = "HTTP " + std::to_string(reply->status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected("the server-mode kernel did not become ready: " + last_failure);
        }
        std::this_thread::sleep_for(s.limits.ready_poll);
    }
}

}  // namespace

std::expected<void, std::string> start_remote_compute_server(DaemonSupervisor& s, const SidecarHost& host,
                                                             const std::optional<fs::path>& explicit_executable) {
    auto listen = server_listen_address();
    if (!listen) return std::unexpected(listen.error());
    if (!*listen) {
        std::lock_guard lock(s.remote_server_mutex);
        if (s.remote_server) log_server_change("server mode is off; stopping the server-mode kernel");
        stop_remote_server(s);
        return {};
    }
    auto address = canonical_ip((*listen)->address);
    if (!address) return std::unexpected(std::string("Remote compute listen address must be an IP address."));
    auto plan = resolve_daemon_launch(host, explicit_executable);
    if (!plan) return std::unexpected(plan.error());
    std::string token = make_instance_token();
    auto admin_token = make_pairing_admin_token();
    if (!admin_token) return std::unexpected(admin_token.error());
    auto names = server_subject_alt_names((*listen)->address, primary_lan_ipv4());
    const std::string listen_text = socket_text(*address, (*listen)->port);
    DaemonLaunch launch;
    launch.plan = &*plan;
    launch.arguments = build_daemon_arguments(
        listen_text, plan->default_pack, ServerOptions{names, std::string(kAdminTokenEnv)});
    launch.url = "https://" + listen_text;
    launch.token = token;
    launch.extra_env = hf_token_environment(host);
    const std::string identity = launch_identity(launch);

    std::lock_guard lock(s.remote_server_mutex);
    if (s.remote_server) {
        auto ended = s.remote_server->child.try_wait();
        if (!ended || *ended) {
            drop_ended_server(s, ended);
        } else if (s.remote_server->launch_identity == identity) {
            return {};
        } else {
            log_server_change("the server-mode kernel's launch settings changed; restarting it");
            terminate_daemon_child(s.remote_server);
        }
    }
    s.remote_server_exit.reset();  // this start replaces the kernel that ended
    // The application makes the certificate, hands it to the kernel and pins it.
    auto certificate = make_self_signed_certificate(names);
    if (!certificate) return std::unexpected(certificate.error());
    launch.extra_env.emplace_back(std::string(kAdminTokenEnv), *admin_token);
    launch.extra_env.emplace_back("VESTRAL_SERVER_TLS_CERT_PEM", certificate->certificate_pem);
    launch.extra_env.emplace_back("VESTRAL_SERVER_TLS_KEY_PEM", certificate->private_key_pem);
    ServerProbe probe{loopback_for(*address), (*listen)->port, 0, token, certificate->sha256_fingerprint, *admin_token};
    {
        // Spawned where the teardown looks, or not at all once it has run.
        std::lock_guard starting(s.starting_server_mutex);
        if (s.torn_down.load()) return std::unexpected(std::string(kSupervisionEndedText));
        auto child = spawn_daemon_process(std::move(launch), "Vestral remote server");
        if (!child) return std::unexpected(child.error());
        child->pairing_admin_token = *admin_token;
        child->certificate_fingerprint = certificate->sha256_fingerprint;
        child->launch_identity = identity;
        probe.pid = child->child.pid();
        s.starting_server = std::move(*child);
    }
    auto ready = await_server_ready(s, probe);
    std::lock_guard starting(s.starting_server_mutex);
    if (!ready) {
        terminate_daemon_child(s.starting_server);
        return std::unexpected(ready.error());
    }
    // The teardown may have ended it since its proof.
    if (!s.starting_server) return std::unexpected(std::string(kSupervisionEndedText));
    s.remote_server = std::move(s.starting_server);
    s.starting_server.reset();
    return {};
}

std::expected<RemoteServerEndpoint, std::string> remote_server_endpoint(DaemonSupervisor& s) {
    std::lock_guard lock(s.remote_server_mutex);
    if (!s.remote_server) {
        // The first read after an exit names it; the ones after say only that nothing runs.
        return std::unexpected(std::exchange(s.remote_server_exit, std::nullopt).value_or("Vestral remote server is not running."));
    }
    auto ended = s.remote_server->child.try_wait();
    if (!ended || *ended) return std::unexpected(drop_ended_server(s, ended));
    const std::string& url = s.remote_server->url;
    if (!url.starts_with("https://")) return std::unexpected(std::string("Vestral remote server URL is not HTTPS."));
    std::string rest = url.substr(8);
    auto colon = rest.rfind(':');
    std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (colon == std::string::npos || !canonical_ip(host)) {
        return std::unexpected("Vestral remote server URL is not a socket address: " + rest);
    }
    uint16_t port = static_cast<uint16_t>(std::stoul(rest.substr(colon + 1)));
    if (!s.remote_server->pairing_admin_token || !s.remote_server->certificate_fingerprint) {
        return std::unexpected(std::string("Vestral remote server has no pairing admin token."));
    }
    return RemoteServerEndpoint{loopback_for(host), port, *s.remote_server->pairing_admin_token,
                                *s.remote_server->certificate_fingerprint};
}

void notice_remote_server_exit(DaemonSupervisor& s) {
    std::unique_lock lock(s.remote_server_mutex, std::try_to_lock);
    if (!lock || !s.remote_server) return;
    auto ended = s.remote_server->child.try_wait();
    if (!ended || *ended) drop_ended_server(s, ended);
}

void stop_remote_server(DaemonSupervisor& s) {
    terminate_daemon_child(s.remote_server);
    s.remote_server_exit.reset();
}

std::expected<void, std::string> remote_server_sync(const SidecarHost& host, DaemonSupervisor& s) {
    PermitGuard permit(s);
    return start_remote_compute_server(s, host, std::nullopt);
}

std::expected<OperatorReply, std::string> remote_server_json_request(const RemoteServerEndpoint& endpoint,
                                                                     const std::string& method, const std::string& path,
                                                                     const std::optional<std::string>& body) {
    OperatorRequest request{endpoint.host, endpoint.port, endpoint.certificate_fingerprint, method, path,
                            endpoint.admin_token, body.value_or("")};
    auto reply = send_operator_request(request);
    if (!reply) return reply;
    if (reply->status < 200 || reply->status > 299) {
        std::string text(trim_unicode_whitespace(utf8_lossy(reply->body)));
        return std::unexpected("Vestral remote server returned HTTP " + std::to_string(reply->status) + ": " + text);
    }
    return reply;
}

}  // namespace vestral::sidecar
