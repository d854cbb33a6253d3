#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "remote_server/operator_commands.h"
#include "sidecar/daemon_commands.h"
#include "sidecar/daemon_process.h"
#include "sidecar/download_settings.h"
#include "sidecar_fixture.h"
#include "status_rows.h"

namespace vestral::remote_server {
namespace {

using sidecar::OperatorRequest;
using sidecar::remote_server_endpoint;
using sidecar::remote_server_sync;
using sidecar::send_operator_request;
using sidecar::server_subject_alt_names;
using sidecar::testing::SidecarFixture;

void write_role(const SidecarFixture& f, const std::string& role, const std::string& address, uint16_t port) {
    vestral::testing::write_bytes(f.home / "desktop_remote_compute.json",
                                  R"({"role":")" + role + R"(","server":{"listen_address":")" + address +
                                      R"(","port":)" + std::to_string(port) + "}}");
}

uint16_t port_of(const sidecar::ReservedAddress& reserved) {
    return static_cast<uint16_t>(std::stoul(reserved.address.substr(reserved.address.rfind(':') + 1)));
}

// The process id the stand-in kernel wrote to its record, once it has (0 when it never did).
pid_t recorded_pid(const std::filesystem::path& record) {
    for (int i = 0; i < 2000 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(record)) return 0;
    const std::string text = vestral::testing::read_bytes(record);
    return text.starts_with("pid: ") ? static_cast<pid_t>(std::stol(text.substr(5))) : 0;
}

// A server role on a reserved loopback port whose stand-in kernel accepts the readiness probe and
// never answers it; the kernel writes its process id to `record`.
struct SilentServer {
    std::filesystem::path record;
    std::optional<vestral::testing::ScopedEnv> record_env;
    sidecar::ReservedAddress reserved;  // held while the test runs: nothing else takes the port
};

void name_silent_server(SidecarFixture& f, SilentServer& silent) {
    silent.record = f.dir.path() / "server-env.txt";
    silent.record_env.emplace("FAKE_KERNEL_ENV_RECORD", silent.record.string());
    auto reserved = sidecar::reserve_loopback_port();
    ASSERT_TRUE(reserved) << reserved.error();
    silent.reserved = std::move(*reserved);
    write_role(f, "server", "127.0.0.1", port_of(silent.reserved));
    f.mode("silent");
}

TEST(ServerMode, OperatorCommandsReachThePinnedServerKernel) {
    SidecarFixture f(VESTRAL_REAL_KERNEL);
    // Held while the server kernel starts: nothing else may take the port meanwhile.
    auto reserved = sidecar::reserve_loopback_port();
    ASSERT_TRUE(reserved) << reserved.error();
    uint16_t port = port_of(*reserved);
    write_role(f, "server", "127.0.0.1", port);
    auto synced = remote_server_sync(f.host, f.supervisor);
    ASSERT_TRUE(synced) << synced.error();

    auto endpoint = remote_server_endpoint(f.supervisor);
    ASSERT_TRUE(endpoint) << endpoint.error();
    EXPECT_EQ(endpoint->host, "127.0.0.1");
    EXPECT_EQ(endpoint->port, port);
    EXPECT_EQ(endpoint->admin_token.size(), 73u);
    EXPECT_TRUE(endpoint->admin_token.starts_with("vstr_adm_"));

    auto state = remote_server_pairing_state(f.supervisor);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->listen_address, "127.0.0.1");
    EXPECT_EQ(state->port, port);
    EXPECT_TRUE(state->pending_requests.empty());

    auto local = remote_server_operator_json(f.supervisor, " get ", " /v1/models/local ", std::nullopt);
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(local->status, 200);
    EXPECT_EQ(local->content_type, "application/json");
    EXPECT_EQ(local->body, R"({"object":"list","data":[]})");
    auto models = remote_server_get_models(f.supervisor);
    ASSERT_TRUE(models) << models.error();
    EXPECT_EQ(models->body, R"({"object":"list","data":[]})");

    auto unknown = remote_server_approve_device(f.supervisor, " req-1_a ");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().starts_with("Vestral remote server returned HTTP 404: ")) << unknown.error();

    // Without the administrator token the kernel refuses; with another pin the token is not sent.
    OperatorRequest bare{endpoint->host, endpoint->port, endpoint->certificate_fingerprint, "GET", "/v1/models/local",
                         std::nullopt, "", std::chrono::seconds(5)};
    auto refused = send_operator_request(bare);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 401);
    OperatorRequest wrong_pin = bare;
    wrong_pin.expected_fingerprint = std::string(64, '0');
    wrong_pin.bearer_token = endpoint->admin_token;
    EXPECT_EQ(send_operator_request(wrong_pin).error(), "Vestral remote server TLS fingerprint changed.");

    // Unchanged configuration keeps the child and its token; leaving the role stops it.
    ASSERT_TRUE(remote_server_sync(f.host, f.supervisor));
    EXPECT_EQ(remote_server_endpoint(f.supervisor)->admin_token, endpoint->admin_token);
    write_role(f, "local", "127.0.0.1", port);
    ASSERT_TRUE(remote_server_sync(f.host, f.supervisor));
    EXPECT_EQ(remote_server_endpoint(f.supervisor).error(), "Vestral remote server is not running.");
    EXPECT_NE(f.desktop_log().find("sidecar: server mode is off; stopping the server-mode kernel"), std::string::npos);
}

// A restart of the local kernel (as after a role change) keeps a server whose settings are
// today's, so a client pairing meanwhile still finds it; a changed setting restarts it.
TEST(ServerMode, ARestartKeepsTheServerKernelUnlessItsSettingsChanged) {
    SidecarFixture f(VESTRAL_REAL_KERNEL);
    auto reserved = sidecar::reserve_loopback_port();
    ASSERT_TRUE(reserved) << reserved.error();
    write_role(f, "server", "127.0.0.1", port_of(*reserved));
    ASSERT_TRUE(remote_server_sync(f.host, f.supervisor));
    const std::string first = remote_server_endpoint(f.supervisor)->admin_token;

    auto restarted = sidecar::daemon_restart(f.host, f.supervisor);
    ASSERT_TRUE(restarted) << restarted.error();
    auto kept = remote_server_endpoint(f.supervisor);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->admin_token, first);
    EXPECT_EQ(f.desktop_log().find("server-mode kernel"), std::string::npos) << f.desktop_log();

    ASSERT_TRUE(f.credentials.write(std::string(sidecar::kHfTokenService), std::string(sidecar::kHfTokenAccount), "hf_new"));
    ASSERT_TRUE(sidecar::daemon_restart(f.host, f.supervisor));
    auto replaced = remote_server_endpoint(f.supervisor);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_NE(replaced->admin_token, first);
    EXPECT_NE(f.desktop_log().find("sidecar: the server-mode kernel's launch settings changed; restarting it"), std::string::npos);

    // A server that went away is logged as such when it is next looked at, and started again.
    ASSERT_EQ(::kill(static_cast<pid_t>(f.supervisor.remote_server->child.pid()), SIGKILL), 0);
    for (int i = 0; i < 200 && remote_server_endpoint(f.supervisor); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(f.desktop_log().find("sidecar: the server-mode kernel exited with status "), std::string::npos) << f.desktop_log();
    ASSERT_TRUE(remote_server_sync(f.host, f.supervisor));
    EXPECT_TRUE(remote_server_endpoint(f.supervisor));
}

// The real kernel behind a script that first leaves secrets in daemon.log, as a dying kernel's
// last words might.
void serve_through_a_talkative_kernel(SidecarFixture& f) {
    const auto script = f.dir.path() / "talkative-kernel.sh";
    sidecar::testing::put(script, std::string("#!/bin/sh\n") +
                                      "echo 'Authorization: Bearer sk-live-abcdef123456' >&2\n"
                                      "echo 'serving models of /home/alice' >&2\n"
                                      "exec '" VESTRAL_REAL_KERNEL "' \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    f.kernel_env.reset();
    f.kernel_env.emplace("VESTRAL_DESKTOP_SIDECAR", script.string());
}

// True once the process is gone for good: reaped, not a zombie left for someone to ask.
bool reaped(pid_t pid) {
    siginfo_t info{};
    for (int i = 0; i < 500; ++i) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A serving server-mode kernel that dies is reaped and recorded by the exit watch without anyone
// asking; the page's next pairing read says it exited (not that it serves), later ones that nothing runs.
// Nothing starts it again on its own; the next sync does. The local kernel's crash count is not its.
TEST(ServerMode, TheExitWatchReapsAndRecordsAServerKernelThatDies) {
    SidecarFixture f(VESTRAL_REAL_KERNEL);
    serve_through_a_talkative_kernel(f);
    auto reserved = sidecar::reserve_loopback_port();
    ASSERT_TRUE(reserved) << reserved.error();
    write_role(f, "server", "127.0.0.1", port_of(*reserved));
    sidecar::start_daemon_exit_watch(f.supervisor, std::chrono::milliseconds(20));
    auto serving_pid = [&] {
        std::lock_guard lock(f.supervisor.remote_server_mutex);
        return f.supervisor.remote_server ? static_cast<pid_t>(f.supervisor.remote_server->child.pid()) : 0;
    };

    ASSERT_TRUE(remote_server_sync(f.host, f.supervisor));
    const std::string first_token = remote_server_endpoint(f.supervisor)->admin_token;
    const pid_t first = serving_pid();
    ASSERT_NE(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(reaped(first));
    EXPECT_EQ(serving_pid(), 0);  // read under the slot's lock: the watch has written its record
    const std::string log = f.desktop_log();
    EXPECT_NE(log.find("sidecar: the server-mode kernel exited with status signal: 9"), std::string::npos) << log;
    const auto record = log.find("remote_server_crashed exit_status=\"signal: 9\" stderr_tail=\"");
    ASSERT_NE(record, std::string::npos) << log;
    EXPECT_NE(log.find("Authorization: [redacted]", record), std::string::npos) << log;
    for (const char* secret : {"sk-live-abcdef123456", "alice"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(f.supervisor.consecutive_crashes.load(), 0u);
    EXPECT_EQ(remote_server_pairing_state(f.supervisor).error(), "Vestral remote server exited with status signal: 9.");
    EXPECT_EQ(remote_server_pairing_state(f.supervisor).error(), "Vestral remote server is not running.");

    // A start that fails after it dropped the old record leaves nothing running and names no old exit.
    {
        vestral::testing::ScopedEnv failing("VESTRAL_DESKTOP_SIDECAR", VESTRAL_FAKE_KERNEL);
        f.mode("exit-during-start");
        auto failed = remote_server_sync(f.host, f.supervisor);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "the server-mode kernel exited during startup with status exit code: 3");
        EXPECT_EQ(remote_server_pairing_state(f.supervisor).error(), "Vestral remote server is not running.");
        f.mode_env.reset();
    }
    ASSERT_TRUE(remote_server_sync(f.host, f.supervisor));
    auto again = remote_server_pairing_state(f.supervisor);
    EXPECT_TRUE(again) << again.error();
    EXPECT_NE(remote_server_endpoint(f.supervisor)->admin_token, first_token);

    // A stop after another death: nothing runs, and the page no longer names the old exit.
    const pid_t second = serving_pid();
    ASSERT_NE(second, 0);
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    EXPECT_TRUE(reaped(second));
    ASSERT_TRUE(sidecar::daemon_stop(f.host, f.supervisor));
    EXPECT_EQ(remote_server_pairing_state(f.supervisor).error(), "Vestral remote server is not running.");
}

// Quitting while a server-mode kernel starts, which waits for its readiness under the supervisor's
// locks: the teardown ends that start at once, and no kernel is left running. The start comes from
// the sync command, or from a start that keeps the running local kernel.
TEST(ServerMode, TheExitTeardownEndsAServerStartInProgress) {
    for (const bool beside_local : {false, true}) {
        SCOPED_TRACE(beside_local ? "start beside the local kernel" : "remote_server_sync");
        SidecarFixture f;
        f.supervisor.limits.ready_timeout = std::chrono::minutes(10);  // a teardown that waits for it hangs
        std::function<void()> start = [&] { (void)remote_server_sync(f.host, f.supervisor); };
        if (beside_local) {
            ASSERT_TRUE(sidecar::daemon_start(f.host, f.supervisor));
            start = [&] { (void)sidecar::daemon_start(f.host, f.supervisor); };
        }
        SilentServer silent;
        ASSERT_NO_FATAL_FAILURE(name_silent_server(f, silent));

        auto starting = std::async(std::launch::async, start);
        const pid_t server = recorded_pid(silent.record);
        ASSERT_NE(server, 0);
        auto teardown = std::async(std::launch::async, [&] { sidecar::shutdown_daemon_supervisor(f.supervisor); });
        const bool prompt = teardown.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!prompt) ::kill(server, SIGKILL);  // ends the start, and so the teardown
        EXPECT_TRUE(prompt) << "the teardown waited for the server-mode kernel's readiness";
        ASSERT_EQ(starting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        teardown.get();
        EXPECT_FALSE(f.supervisor.remote_server.has_value());
        EXPECT_FALSE(f.supervisor.managed.has_value());
        errno = 0;
        EXPECT_TRUE(::kill(server, 0) != 0 && errno == ESRCH) << "the server-mode kernel outlived the teardown";
    }
}

// The page polls the kernel's status, through rows the shell runs on its main loop, while a
// server-mode kernel starts beside the running local one and waits for its readiness: each row
// answers meanwhile, from the local kernel, instead of freezing the window for that wait.
TEST(ServerMode, AServerStartHoldsUpNoStatusRow) {
    SidecarFixture f;
    vestral::testing::InvokeHarness h;
    auto& supervisor = h.app.states().manage<sidecar::DaemonSupervisor>("supervisor");
    supervisor.limits = f.supervisor.limits;
    supervisor.limits.ready_timeout = std::chrono::minutes(10);  // a row that waits for it hangs
    h.app.states().manage<sidecar::SidecarHost>("host", f.host);
    const std::string started = sidecar::testing::row_answer(h, "daemon_start");
    ASSERT_TRUE(started.starts_with("ok {\"running\":true")) << started;

    SilentServer silent;
    ASSERT_NO_FATAL_FAILURE(name_silent_server(f, silent));
    auto starting = std::async(std::launch::async, [&] { (void)sidecar::daemon_start(f.host, supervisor); });
    const pid_t server = recorded_pid(silent.record);
    ASSERT_NE(server, 0);

    sidecar::testing::expect_rows_answer_meanwhile(h,
                                                   {{"daemon_status", "ok {\"running\":true"},
                                                    {"daemon_endpoint", "ok {\"url\":\"http://127.0.0.1:"},
                                                    {"daemon_default_model", "ok {"}},
                                                   [server] { ::kill(server, SIGKILL); });  // ends the start
    ::kill(server, SIGKILL);
    ASSERT_EQ(starting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    sidecar::shutdown_daemon_supervisor(supervisor);
}

// A server-mode start that comes after the teardown (a sync that waited for the permit, or a local
// start that became ready just then) spawns nothing, so no kernel serves once the application ended.
TEST(ServerMode, NoServerKernelStartsAfterTheExitTeardown) {
    SidecarFixture f(VESTRAL_REAL_KERNEL);
    auto reserved = sidecar::reserve_loopback_port();
    ASSERT_TRUE(reserved) << reserved.error();
    write_role(f, "server", "127.0.0.1", port_of(*reserved));
    sidecar::shutdown_daemon_supervisor(f.supervisor);
    auto synced = remote_server_sync(f.host, f.supervisor);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), sidecar::kSupervisionEndedText);
    EXPECT_FALSE(f.supervisor.remote_server.has_value());
}

TEST(ServerMode, RefusesBadListenAddressesAndPaths) {
    SidecarFixture f(VESTRAL_REAL_KERNEL);
    write_role(f, "server", "my-host", 8080);
    EXPECT_EQ(remote_server_sync(f.host, f.supervisor).error(), "Remote compute listen address must be an IP address.");
    EXPECT_EQ(remote_server_operator_json(f.supervisor, "PUT", "/v1/runtime/runs", std::nullopt).error(),
              "Remote operator path is not allowed.");
    EXPECT_EQ(remote_server_operator_json(f.supervisor, "GET", "/v1/capabilities", std::nullopt).error(),
              "Remote operator path is not allowed.");
    EXPECT_EQ(remote_server_operator_json(f.supervisor, "GET", "/v1/models/local", std::nullopt).error(),
              "Vestral remote server is not running.");
    EXPECT_EQ(remote_server_reject_device(f.supervisor, "bad id").error(), "Vestral remote server is not running.");
}

TEST(ServerMode, SubjectNamesAndIdsFollowTheRules) {
    EXPECT_EQ(server_subject_alt_names("0.0.0.0", std::string("192.168.1.5")),
              (std::vector<std::string>{"localhost", "127.0.0.1", "192.168.1.5"}));
    EXPECT_EQ(server_subject_alt_names("127.0.0.1", std::nullopt), (std::vector<std::string>{"127.0.0.1", "localhost"}));
    EXPECT_EQ(server_subject_alt_names("192.168.1.5", std::string("192.168.1.5")),
              (std::vector<std::string>{"192.168.1.5", "localhost", "127.0.0.1"}));
    EXPECT_EQ(validate_remote_device_id("  ab-c_9 ").value(), "ab-c_9");
    for (const char* bad : {"", "   ", "a b", "a/b", "\xC3\xA9"}) {
        EXPECT_EQ(validate_remote_device_id(bad).error(), "Vestral remote server id is invalid.") << bad;
    }
}

}  // namespace
}  // namespace vestral::remote_server
