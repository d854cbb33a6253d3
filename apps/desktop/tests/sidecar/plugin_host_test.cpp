// The backend plugin host against scripted controllers: records, failures, cancel, progress.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "backend_manager/backend_manager_error.h"
#include "backend_manager/plugin_jobs.h"
#include "backend_plugin_host/plugin_host.h"
#include "sidecar_fixture.h"
#include "updater/build_settings.h"

namespace vestral::backend_plugin_host {
namespace {

using sidecar::testing::SidecarFixture;

std::string outcome_text(const std::expected<PluginRecords, std::string>& run) {
    if (!run) return "error: " + run.error();
    std::string text = "records:";
    for (const json::Value& r : *run) text += " " + json::write(r);
    return text;
}

TEST(PluginHost, RecordsAndFailuresOfOneRun) {
    struct Case {
        const char* body;
        std::string outcome;
    };
    const Case cases[] = {
        {"echo; echo '   '; echo '[1,2]'; printf '\"s\"\\r\\n'", R"(records: [1,2] "s")"},
        {"echo '{\"a\":1} {\"b\":2}'", "error: backend plugin controller emitted invalid JSON: trailing characters at line 1 column 9"},
        {"echo '{\"a\":1} x'", "error: backend plugin controller emitted invalid JSON: trailing characters at line 1 column 9"},
        {"echo first >&2; echo '  second  ' >&2; exit 3", "error: backend plugin controller exited with exit code: 3: second"},
        {"exit 3", "error: backend plugin controller exited with exit code: 3: unknown error"},
        {"printf 'x\\n\\n' >&2; exit 3", "error: backend plugin controller exited with exit code: 3: "},
        {"echo dying >&2; kill -9 $$", "error: backend plugin controller exited with signal: 9: dying"},
        // A failure record is the caller's to read, whatever the exit code.
        {"echo '{\"schema_version\":1,\"event\":\"failed\",\"class\":\"io\",\"code\":\"x\",\"message\":\"m\"}'; exit 1",
         R"(records: {"class":"io","code":"x","event":"failed","message":"m","schema_version":1})"},
        // ... but not one whose code is blank.
        {"echo '{\"schema_version\":1,\"event\":\"failed\",\"class\":\"io\",\"code\":\" \",\"message\":\"m\"}'; echo no >&2; exit 1",
         "error: backend plugin controller exited with exit code: 1: no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        SidecarFixture f;
        f.plugin_controller(c.body);
        EXPECT_EQ(outcome_text(run_backend_plugin_host(f.host, {"status"})), c.outcome);
    }
}

// The status read is the run's last line: a fingerprint given twice there refuses the host.
TEST(PluginHost, StatusReadsTheLastLinesText) {
    const std::string once = R"({"schema_version":1,"host_mode":"neutral_dynamic","host_abi":{"fingerprint":"abi-1"}})";
    const std::string twice =
        R"({"schema_version":1,"host_mode":"neutral_dynamic","host_abi":{"fingerprint":"abi-2","fingerprint":"abi-1"}})";
    struct Case {
        std::string body;
        std::string outcome;
    };
    const Case cases[] = {
        {"echo '" + once + "'", "abi-1"},
        {"echo '" + twice + "'; echo '" + once + "'", "abi-1"},
        {"echo '" + once + "'; echo; echo '  " + twice + "  '",
         "backend plugin status was invalid: duplicate field `fingerprint`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        SidecarFixture f;
        f.plugin_controller(c.body);
        auto status = backend_manager::read_core_topology(f.host);
        EXPECT_EQ(status ? status->host_abi.fingerprint : status.error(), c.outcome);
    }
}

TEST(PluginHost, LogsEachStageOfARun) {
    SidecarFixture f;
    f.plugin_controller(R"(echo '{"vendor":"has space","host_abi":{"fingerprint":"abi-1"},"activated":{"vendor":"vulkan"}}')");
    ASSERT_TRUE(run_backend_plugin_host(f.host, {"prepare-provider", "cuda"}));
    const std::string version(desktop::kDesktopVersion);
    const std::string log = f.desktop_log();
    EXPECT_NE(log.find(R"(gpu-provider: {"action":"prepare-provider","desktop_version":")" + version +
                       R"(","exit_code":null,"outcome":"begin","requested_provider":"cuda"})"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"(gpu-provider: {"action":"prepare-provider","active_provider_present":true,"active_vendor":"vulkan",)"
                       R"("catalog_activated_pack_count":null,"desktop_version":")" +
                       version +
                       R"(","exit_code":0,"host_abi_fingerprint":"abi-1","outcome":"completed","requested_provider":"cuda",)"
                       R"("schema_version":null,"target_pack_count":null,"vendor":"redacted"})"),
              std::string::npos)
        << log;

    f.kernel_env.reset();
    f.kernel_env.emplace("VESTRAL_DESKTOP_SIDECAR", (f.dir.path() / "missing").string());
    auto failed = run_backend_plugin_host(f.host, {"status"});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("could not start bundled backend plugin controller '")) << failed.error();
    EXPECT_NE(f.desktop_log().find(R"({"action":"status","catalog_activated_pack_count":null,"code":"controller_start_failed",)"
                                   R"("desktop_version":")" +
                                   version + R"(","exit_code":null,"outcome":"error","schema_version":null,"target_pack_count":null})"),
              std::string::npos);
}

bool process_running(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A killed process ends only when it next runs, which on a busy machine may be a moment after the kill.
bool process_ends(const std::string& pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process_running(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A download cancelled while the controller sleeps: its whole group ends and the run is a
// cancellation, which the commands report as the kind "cancelled" alone.
TEST(PluginHost, CancelEndsTheControllersGroup) {
    SidecarFixture f;
    const std::string sleeper = (f.dir.path() / "sleeper.pid").string();
    f.plugin_controller("sleep 30 & echo $! > '" + sleeper + "'\n" +
                        R"(echo '{"schema_version":1,"event":"downloading","bytes_done":1,"bytes_total":9}'; wait)");
    std::promise<void> progress;
    f.host.emit = [&](std::string_view, const std::string&) { progress.set_value(); };
    const PluginCancelMark queued = plugin_cancel_mark();
    auto prepared = std::async(std::launch::async, [&] { return backend_manager::run_prepare_job(f.host, "vulkan", queued); });
    ASSERT_EQ(progress.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    cancel_plugin_download();
    backend_manager::PreparedPack outcome = prepared.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(json::to_text(backend_manager::backend_error_from_failure(outcome.error())), R"({"kind":"cancelled"})");
    EXPECT_TRUE(process_ends(SidecarFixture::lines_of(sleeper).at(0)));
    EXPECT_EQ(active_plugin_controller().pid.load(), 0u);
    EXPECT_NE(f.desktop_log().find(R"("outcome":"cancelled")"), std::string::npos);
}

// A cancel that lands before a download has started: the user's is for the run under way, so
// the next one goes ahead; the exit's holds for as long as it is held, a run yet to start too.
TEST(PluginHost, OnlyTheExitsCancelHoldsForARunYetToStart) {
    SidecarFixture f;
    f.plugin_controller("echo '[1]'");
    auto download = [&] { return outcome_text(run_backend_plugin_host(f.host, {"prepare-provider", "vulkan"})); };
    cancel_plugin_download();
    EXPECT_EQ(download(), "records: [1]");
    {
        PluginRunsEnded ended;
        EXPECT_EQ(download(), "error: " + std::string(kPluginCancelledText));
    }
    EXPECT_EQ(download(), "records: [1]");
}

// A run answers to the cancels since the mark its command took when queued: one sent after the
// mark ends it even though the run had not started, whatever later mark another run takes.
TEST(PluginHost, ACancelCountsFromTheMarkTheCommandTook) {
    SidecarFixture f;
    f.plugin_controller("echo '[1]'");
    auto download = [&](PluginCancelMark mark) {
        return outcome_text(run_backend_plugin_host(f.host, {"prepare-provider", "vulkan"}, {}, mark));
    };
    const PluginCancelMark queued = plugin_cancel_mark();
    cancel_plugin_download();
    const PluginCancelMark after = plugin_cancel_mark();
    EXPECT_EQ(download(after), "records: [1]");
    EXPECT_EQ(download(queued), "error: " + std::string(kPluginCancelledText));
    EXPECT_EQ(download(after), "records: [1]");
}

// A run that stops on a bad line ends its controller too, rather than leaving it running.
TEST(PluginHost, AnAbortedRunLeavesNoController) {
    SidecarFixture f;
    const std::string sleeper = (f.dir.path() / "sleeper.pid").string();
    f.plugin_controller("sleep 30 & echo $! > '" + sleeper + "'\necho '{} x'; wait");
    auto run = run_backend_plugin_host(f.host, {"list"});
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().starts_with("backend plugin controller emitted invalid JSON: ")) << run.error();
    EXPECT_TRUE(process_ends(SidecarFixture::lines_of(sleeper).at(0)));
}

// A line is held only up to its bound: one at the bound is a record; one past it ends the run at
// once with an error, whether or not it ever ends, and the controller is ended with it. A line is
// parsed into at most its bound of values, likewise.
TEST(PluginHost, AnOverlongLineEndsTheRun) {
    const auto letters = [](std::size_t n) { return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' a"; };
    // An array of n zeros, which with the array itself makes n + 1 values.
    const auto values = [](std::size_t n) { return "printf '['; yes 0, | head -n " + std::to_string(n - 1) + " | tr -d '\\n'; echo '0]'"; };
    const std::string too_long = "could not read backend plugin output: a line is longer than 16777216 bytes";
    struct Case {
        std::string body;
        std::string outcome;
    };
    const Case cases[] = {
        {"printf '\"'; " + letters(kMaxRecordLineBytes - 2) + "; echo '\"'; echo '[1]'", "2 records"},
        {"printf '\"'; " + letters(kMaxRecordLineBytes - 1) + "; echo '\"'; echo '[1]'", too_long},
        {letters(kMaxRecordLineBytes + 1) + "; exec sleep 30", too_long},
        {values(kMaxRecordValues - 1) + "; echo '[1]'", "2 records"},
        {values(kMaxRecordValues) + "; exec sleep 30", "backend plugin controller emitted invalid JSON: too many values at line 1 column " + std::to_string(2 * kMaxRecordValues)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        SidecarFixture f;
        const auto pid = f.dir.path() / "controller.pid";
        f.plugin_controller("echo $$ > '" + pid.string() + "'; " + c.body);
        auto run = run_backend_plugin_host(f.host, {"status"});
        EXPECT_EQ(run ? std::to_string(run->size()) + " records" : run.error(), c.outcome);
        EXPECT_TRUE(process_ends(SidecarFixture::lines_of(pid).at(0)));
    }
}

// The desktop killed outright (a crash, SIGKILL) takes its running controller with it: a
// controller left behind would keep the files and locks of the run.
TEST(PluginHost, AControllerEndsWithTheDesktop) {
    SidecarFixture f;
    const auto controller = f.dir.path() / "controller.pid";
    f.plugin_controller("echo $$ > '" + controller.string() + ".part' && mv '" + controller.string() + ".part' '" +
                        controller.string() + "'\n  exec sleep 30");
    const pid_t desktop = ::fork();
    ASSERT_GE(desktop, 0);
    if (desktop == 0) {
        (void)run_backend_plugin_host(f.host, {"status"});
        ::_exit(0);
    }
    for (int i = 0; i < 1000 && !std::filesystem::exists(controller); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(::kill(desktop, SIGKILL), 0);
    ASSERT_EQ(::waitpid(desktop, nullptr, 0), desktop);
    const std::vector<std::string> pid = SidecarFixture::lines_of(controller);
    ASSERT_EQ(pid.size(), 1u);
    EXPECT_TRUE(process_ends(pid[0]));
    ::kill(std::stoi(pid[0]), SIGKILL);
}

}  // namespace
}  // namespace vestral::backend_plugin_host

namespace vestral::backend_manager {
namespace {

TEST(KernelProgress, RecordsMapToEvents) {
    struct Case {
        const char* record;
        const char* event;
    };
    const Case cases[] = {
        {R"({"event":"download_started","resume_from":1048576,"bytes_total":4194304})",
         R"({"backend":"cuda","phase":"downloading","bytesDone":1048576,"bytesTotal":4194304,"speedBps":null})"},
        {R"({"event":"downloading","bytes_done":-1,"bytes_total":"9"})",
         R"({"backend":"cuda","phase":"downloading","bytesDone":null,"bytesTotal":null,"speedBps":null})"},
        {R"({"event":"verifying","bytes_done":7,"bytes_total":9})",
         R"({"backend":"cuda","phase":"verifying","bytesDone":7,"bytesTotal":null,"speedBps":null})"},
        {R"({"event":"using_installed"})", R"({"backend":"cuda","phase":"installing","bytesDone":null,"bytesTotal":null,"speedBps":null})"},
        {R"({"event":"prepared"})", "none"},
        {R"([1])", "none"},
    };
    for (const Case& c : cases) {
        auto event = progress_event("cuda", json::parse(c.record).value());
        EXPECT_EQ(event ? json::to_text(*event) : "none", c.event) << c.record;
    }
}

// Records every 10 ms: one event per 150 ms of a phase, a new phase at once.
TEST(KernelProgress, ThrottleSpacesEventsOfAPhase) {
    using namespace std::chrono_literals;
    KernelProgressThrottle throttle;
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<int> emitted_at;
    for (int ms = 0; ms <= 400; ms += 10) {
        if (throttle_progress(throttle, "downloading", start + std::chrono::milliseconds(ms)) != ProgressVerdict::Drop) {
            emitted_at.push_back(ms);
        }
    }
    EXPECT_EQ(emitted_at, (std::vector<int>{0, 150, 300}));
    EXPECT_EQ(throttle_progress(throttle, "verifying", start + 401ms), ProgressVerdict::NewPhase);
    EXPECT_EQ(throttle_progress(throttle, "verifying", start + 402ms), ProgressVerdict::Drop);
}

TEST(KernelProgress, APhaseChangeIsLoggedOnce) {
    sidecar::testing::SidecarFixture f;
    std::vector<std::string> events;
    f.host.emit = [&](std::string_view name, const std::string& payload) { events.push_back(std::string(name) + " " + payload); };
    KernelProgressThrottle throttle;
    const auto now = std::chrono::steady_clock::now();
    for (const char* record : {R"({"event":"downloading","bytes_done":1})", R"({"event":"downloading","bytes_done":2})",
                               R"({"event":"verifying"})"}) {
        emit_kernel_progress(f.host, "hip", json::parse(record).value(), throttle, now);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].starts_with(R"(kernel://progress {"backend":"hip","phase":"verifying")")) << events[1];
    const std::string log = f.desktop_log();
    EXPECT_NE(log.find("verifying-hip"), std::string::npos) << log;
    EXPECT_EQ(log.find("downloading-hip"), log.rfind("downloading-hip"));
}

}  // namespace
}  // namespace vestral::backend_manager
