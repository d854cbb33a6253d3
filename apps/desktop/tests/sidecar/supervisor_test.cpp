/*
 * Starts kernel child processes through daemon_start or ensure_daemon_running and checks what the
 * supervisor makes of them: ready, crashed, not this instance, lacking the wanted provider, or cut
 * off by the exit teardown. A test picks the fake kernel's behaviour with mode() before it starts
 * one, since the child receives its environment at launch. Outcomes are read from the returned
 * status or error, from daemon.log and desktop.log in the temporary home, from launches.txt, and
 * from the events the fixture's host recorded. The fixture's destructor shuts its supervisor down,
 * so a test may end with a child still running.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "../dispatch/held_credential_store.h"
#include "sidecar/daemon_commands.h"
#include "sidecar/daemon_log.h"
#include "sidecar/loopback_http.h"
#include "sidecar_fixture.h"
#include "status_rows.h"

namespace vestral::sidecar {
namespace {

using testing::SidecarFixture;

// Runs the built kernel instead of the fake one, through one whole life: start, health and device
// probes, a repeated start, then stop. The health answer must carry the pid and token that the
// start returned, which ties the answering server to the child just launched.
TEST(Supervisor, StartsTheRealKernelAndProvesTheInstance) {
    SidecarFixture f(VESTRAL_REAL_KERNEL);
    auto started = daemon_start(f.host, f.supervisor);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->running);
    ASSERT_TRUE(started->url && started->token && started->pid);
    EXPECT_TRUE(started->url->starts_with("http://127.0.0.1:"));
    EXPECT_EQ(started->binary_path, std::string(VESTRAL_REAL_KERNEL));
    // With no fallback the key is left out of the JSON altogether, not written as null.
    EXPECT_EQ(json::to_text(*started).find("\"failedProvider\""), std::string::npos);

    auto health = probe_daemon_health(started->url->substr(7));
    ASSERT_TRUE(health) << health.error();
    EXPECT_EQ(health->pid, *started->pid);
    EXPECT_EQ(health->instance_token, started->token);
    auto devices = probe_daemon_devices(started->url->substr(7));
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_TRUE(desktop::probe_proves_provider(*devices, "cpu"));

    auto again = daemon_start(f.host, f.supervisor);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pid, started->pid);  // the running child is reused

    auto stopped = daemon_stop(f.host, f.supervisor);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->running);
    EXPECT_NE(vestral::testing::read_bytes(f.home / "daemon.log").find("serving http://127.0.0.1:"), std::string::npos);
    // After a stop the endpoint query fails with a text; it does not hand out the old address.
    EXPECT_EQ(managed_daemon_endpoint(f.supervisor).error(), "Vestral sidecar is not running.");
}

// A start reads the model-hosting token from the keyring, which may wait on an unlock prompt that
// nobody answers: the status rows the page polls on the shell's main loop answer meanwhile.
TEST(Supervisor, AStartWaitingOnTheKeyringHoldsUpNoStatusRow) {
    SidecarFixture f;
    vestral::testing::HeldCredentialStore keyring;
    f.host.credentials = &keyring;
    vestral::testing::InvokeHarness h;
    // The status rows look the supervisor up in the harness's application state, so the start has
    // to run on that one and not on the fixture's. The fixture's destructor therefore doesn't
    // cover it, and the test shuts it down itself at the end.
    auto& supervisor = h.app.states().manage<DaemonSupervisor>("supervisor");
    supervisor.limits = f.supervisor.limits;
    auto starting = std::async(std::launch::async, [&] { return daemon_start(f.host, supervisor); });
    // The rows are asked once the start has got as far as the keyring; asked earlier, they could
    // answer before there was any wait to be held up by.
    ASSERT_TRUE(keyring.reached());
    testing::expect_rows_answer_meanwhile(h,
                                          {{"daemon_status", "ok {\"running\":false"},
                                           {"daemon_endpoint", "err \"Vestral sidecar is not running.\""},
                                           {"daemon_default_model", "ok {"}},
                                          [&keyring] { keyring.let_go(); });
    // When a row was late the callback has already let go, so this may be the second call.
    keyring.let_go();
    auto started = starting.get();
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->running);
    shutdown_daemon_supervisor(supervisor);
}

// The fake kernel exits with code 3 before it is ready. Its log tail ends up in the returned
// error, in last_error and in desktop.log, so redaction has to hold in each of these places.
TEST(Supervisor, EarlyExitQuotesTheRedactedDaemonLog) {
    SidecarFixture f;
    f.mode("exit-during-start");
    auto started = daemon_start(f.host, f.supervisor);
    ASSERT_FALSE(started);
    const std::string& error = started.error();
    EXPECT_TRUE(error.starts_with("Vestral sidecar exited during startup with status exit code: 3. Recent daemon.log:\n"))
        << error;
    EXPECT_NE(error.find("Authorization: [redacted]"), std::string::npos) << error;
    EXPECT_NE(error.find("fatal: could not start"), std::string::npos);
    // Checked in both outputs, because desktop.log carries the tail in a line of its own, as
    // stderr_tail, beside the error handed to the caller.
    for (const char* secret : {"sk-live-abcdef123456", "supersecret123", "alice"}) {
        EXPECT_EQ(error.find(secret), std::string::npos) << secret;
        EXPECT_EQ(f.desktop_log().find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(f.desktop_log().find("daemon_crashed exit_status=\"exit code: 3\" stderr_tail=\""), std::string::npos);
    // One failed start counts as one crash; the CPU latch needs two in a row.
    EXPECT_EQ(f.supervisor.consecutive_crashes.load(), 1u);
    auto status = daemon_status(f.supervisor);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->last_error, error);
    EXPECT_NE(daemon_crash_signal(f.supervisor).last_crash_epoch_ms, 0u);
}

// A kernel that writes more than the bound before it dies: the log is rotated while it runs and
// still ends with its last words, which the error quotes.
TEST(Supervisor, AKernelsOutputIsRotatedWhileItRuns) {
    // The fixture wants the kernel's path when it is constructed, before its own folder can be
    // used, so the script gets a separate one. Declared first, that folder also outlives the
    // fixture and its supervisor.
    vestral::testing::TempDir scripts;
    const auto kernel = scripts.path() / "chatty-kernel.sh";
    // Writes 6,000,000 times "x", then a line break, then "fatal: last words" with its line break:
    // 1 + 18 = 19 bytes after the filler.
    testing::put(kernel, "#!/bin/sh\nhead -c 6000000 /dev/zero | tr '\\000' x\necho\necho 'fatal: last words'\nexit 3\n");
    ::chmod(kernel.c_str(), 0755);
    SidecarFixture f(kernel.c_str());
    auto started = daemon_start(f.host, f.supervisor);
    ASSERT_FALSE(started);
    // The quoted tail is 800 bytes behind the "..." mark: 782 "x", one line break and the 17
    // characters of "fatal: last words". The log's final line break is trimmed.
    EXPECT_TRUE(started.error().ends_with("Recent daemon.log:\n..." + std::string(782, 'x') + "\nfatal: last words"))
        << started.error().substr(0, 200);
    const auto log = f.home / "daemon.log";
    // The live log may pass the bound by up to 64 KiB and still be accepted here.
    EXPECT_LE(std::filesystem::file_size(log), kDaemonLogRotationBytes + 64 * 1024);
    EXPECT_GT(std::filesystem::file_size(f.home / "daemon.log.old"), kDaemonLogRotationBytes);
    // Both files together hold exactly what the script wrote, so the rotation neither lost nor
    // repeated a byte.
    EXPECT_EQ(std::filesystem::file_size(log) + std::filesystem::file_size(f.home / "daemon.log.old"),
              6'000'000u + 19u);
}

// A healthy answer on the port is not enough: the pid and the instance token must both be this
// child's, and a missing token counts as a mismatch. A new fixture for every mode keeps crash
// counts and logs from carrying over.
TEST(Supervisor, AnotherInstanceNeverCountsAsReady) {
    for (const char* mode : {"wrong-pid", "wrong-token", "no-token"}) {
        SidecarFixture f;
        // Waited out whole; long enough for the other instance to start and answer.
        f.supervisor.limits.ready_timeout = std::chrono::seconds(2);
        f.mode(mode);
        auto started = daemon_start(f.host, f.supervisor);
        ASSERT_FALSE(started) << mode;
        EXPECT_TRUE(started.error().starts_with("Vestral daemon did not become ready at 127.0.0.1:")) << started.error();
        EXPECT_NE(started.error().find("answered but is not (yet) this instance (status=ok, pid="), std::string::npos)
            << started.error();
    }
}

// The latch is set by the start that follows the second crash, not by the crash itself, so the
// signal is still false after two failures and true once the third start is through.
TEST(Supervisor, TwoCrashesLatchTheCpuBackend) {
    SidecarFixture f;
    f.mode("exit-during-start");
    EXPECT_FALSE(daemon_start(f.host, f.supervisor));
    EXPECT_FALSE(daemon_start(f.host, f.supervisor));
    EXPECT_FALSE(daemon_crash_signal(f.supervisor).cpu_forced_degraded);
    f.mode("ok");
    auto started = daemon_start(f.host, f.supervisor);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(daemon_crash_signal(f.supervisor).cpu_forced_degraded);
    auto launches = f.launches();
    ASSERT_EQ(launches.size(), 3u);
    // A line ending in "backend=" means the child was given no backend; the first two launches
    // must show that, and the third must end in "backend=cpu".
    EXPECT_TRUE(launches[0].ends_with("backend=")) << launches[0];
    EXPECT_TRUE(launches[1].ends_with("backend=")) << launches[1];
    EXPECT_TRUE(launches[2].ends_with("backend=cpu")) << launches[2];
    EXPECT_NE(f.desktop_log().find("sidecar: 2 consecutive daemon crashes detected; forcing every respawn onto the CPU "
                                   "backend for the rest of this app session (VESTRAL_GGML_BACKEND=cpu)"),
              std::string::npos);
    // The latch holds for every later start of the run.
    ASSERT_TRUE(daemon_restart(f.host, f.supervisor));
    EXPECT_TRUE(f.launches().back().ends_with("backend=cpu"));
}

// In "ok" mode the kernel serves but does not offer cuda. The start then drops the selection,
// launches again on the CPU and reports success, so the caller sees a running kernel and the main
// window learns why it is not the chosen one.
TEST(Supervisor, UnprovenAcceleratorFallsBackToTheCpuWithAnEvent) {
    SidecarFixture f;
    f.mode("ok");
    // Makes daemon_start ask the host which vendor is active; the tests that call
    // ensure_daemon_running pass the provider as an argument instead.
    f.supervisor.consult_backend_status = true;
    bool deactivated = false;
    std::vector<std::string> cleared;
    f.host.activated_backend_vendor = [] { return std::expected<std::optional<std::string>, std::string>("cuda"); };
    f.host.deactivate_backend_selector = [&] {
        deactivated = true;
        return std::expected<void, std::string>{};
    };
    f.host.clear_failed_provider_selection = [&](const std::string& p) { cleared.push_back(p); };
    f.host.resource_dir = f.dir.path() / "resources";
    std::filesystem::create_directories(*f.host.resource_dir / "binaries");
    std::filesystem::copy_file(VESTRAL_FAKE_KERNEL, *f.host.resource_dir / "binaries" / "vestral");

    auto started = daemon_start(f.host, f.supervisor);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->running);
    EXPECT_TRUE(deactivated);
    EXPECT_EQ(cleared, std::vector<std::string>{"cuda"});
    // The failed start's text goes to the main window alone.
    EXPECT_TRUE(f.events.empty());
    ASSERT_EQ(f.main_events.size(), 1u);
    EXPECT_EQ(f.main_events[0].first, "vestral://sidecar-kernel-fallback");
    // Compared only up to the colon before the port, as the port is not known beforehand.
    EXPECT_TRUE(f.main_events[0].second.starts_with(
        R"({"selectedBackend":"cuda","fallbackBackend":"cpu","reason":"daemon did not expose the requested provider at 127.0.0.1:)"))
        << f.main_events[0].second;
    EXPECT_NE(f.desktop_log().find("sidecar: selected kernel 'cuda' did not become healthy ("), std::string::npos);
    // One launch for the cuda attempt and one for the CPU fallback.
    EXPECT_EQ(f.launches().size(), 2u);
}

// The counterpart of the fallback test: once the device probe shows the requested provider,
// failed_provider stays empty and no window is told anything.
TEST(Supervisor, ProvenAcceleratorNeedsNoFallback) {
    SidecarFixture f;
    f.mode("accelerated");
    auto started = ensure_daemon_running(f.supervisor, f.host, std::nullopt, std::string("cuda"));
    ASSERT_TRUE(started) << started.error();
    EXPECT_FALSE(started->failed_provider);
    EXPECT_TRUE(f.events.empty());
    EXPECT_TRUE(f.main_events.empty());
}

// The fallback may start only after the selector is off. When switching it off fails, the start
// returns that failure, keeps it as the last error and launches nothing further, hence a single
// line in launches.txt.
TEST(Supervisor, FailedSelectorDeactivationRefusesTheRespawn) {
    SidecarFixture f;
    f.mode("ok");
    f.host.deactivate_backend_selector = [] { return std::expected<void, std::string>(std::unexpected("plugin down")); };
    f.host.resource_dir = f.dir.path() / "resources";
    std::filesystem::create_directories(*f.host.resource_dir / "binaries");
    std::filesystem::copy_file(VESTRAL_FAKE_KERNEL, *f.host.resource_dir / "binaries" / "vestral-x86_64");
    auto started = ensure_daemon_running(f.supervisor, f.host, std::nullopt, std::string("vulkan"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              "sidecar: optional selector deactivation failed; refusing to restart the neutral host with stale "
              "selected-provider state: plugin down");
    EXPECT_EQ(f.launches().size(), 1u);
    EXPECT_EQ(read_last_error(f.supervisor), started.error());
}

// Quitting while a start waits for an accelerated kernel: the exit teardown ends that child, which
// is no failure of the accelerator, so the user's selection stays as it was; and no kernel starts
// once the teardown ran.
TEST(Supervisor, ExitDuringAStartKeepsTheSelectionAndStartsNoKernel) {
    SidecarFixture f;
    f.mode("silent");
    // Atomic because the callback may run on the starting thread while the test thread reads the
    // flag.
    std::atomic<bool> deactivated{false};
    f.host.deactivate_backend_selector = [&] {
        deactivated = true;
        return std::expected<void, std::string>{};
    };
    // A fallback kernel is put in place on purpose: a fallback that wrongly went ahead could then
    // launch, and would show as a second line in launches.txt.
    f.host.resource_dir = f.dir.path() / "resources";
    std::filesystem::create_directories(*f.host.resource_dir / "binaries");
    std::filesystem::copy_file(VESTRAL_FAKE_KERNEL, *f.host.resource_dir / "binaries" / "vestral");

    // The future is declared after the fixture and so is destroyed first; its destructor waits for
    // the thread, which uses the fixture by reference.
    auto start = std::async(std::launch::async, [&] {
        return ensure_daemon_running(f.supervisor, f.host, std::nullopt, std::string("cuda"));
    });
    // Waits up to 800 x 25 ms = 20 seconds for the child to note its launch, so that the teardown
    // meets a start already under way and not one that has yet to launch.
    for (int i = 0; i < 800 && f.launches().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(f.launches().size(), 1u);
    shutdown_daemon_supervisor(f.supervisor);
    auto started = start.get();
    ASSERT_FALSE(started);
    EXPECT_FALSE(deactivated.load());
    EXPECT_EQ(f.desktop_log().find("sidecar: selected kernel 'cuda' did not become healthy"), std::string::npos);

    // The teardown is final for this supervisor: even a plain start without a provider is refused,
    // and the launch count stays at one.
    auto later = ensure_daemon_running(f.supervisor, f.host, std::nullopt, std::nullopt);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), kSupervisionEndedText);
    EXPECT_EQ(f.launches().size(), 1u);
}

}  // namespace
}  // namespace vestral::sidecar
