// The setup hook with fakes: the six stage records in order, the kernel supervisor started
// behind them, a tray that cannot be created tolerated, and the --minimized rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../dispatch/invoke_harness.h"
#include "backend_plugin_host/plugin_host.h"
#include "../capture/capture_harness.h"
#include "capture/microphone_capture.h"
#include "capture/system_audio_capture.h"
#include "catalog_sync/catalog_commands.h"
#include "catalog_sync/desktop_catalog.h"
#include "common/atomic_write.h"
#include "common/running_program.h"
#include "program_folder_lock.h"
#include "updater/update_install.h"
#include "../dispatch/no_tray_sources.h"
#include "desktop_shell/main_window.h"
#include "engine_activity/engine_activity.h"
#include "local_transcribe/local_transcription.h"
#include "media_grants/media_grant_registry.h"
#include "platform/credential_store.h"
#include "platform/fake/fake_audio_host.h"
#include "platform/fake/fake_tray_host.h"
#include "platform/linux/x11_focus_ping.h"
#include "private_keyring.h"
#include "remote_compute/pinned_exchange.h"
#include "remote_compute/state_document.h"
#include "request_guard.h"
#include "silent_peer.h"
#include "shell/facilities/deep_link_events.h"
#include "shell/webview/gtk_shell.h"
#include "sidecar/daemon_supervisor.h"
#include "sidecar/sidecar_host.h"
#include "startup/deep_links.h"
#include "startup/desktop_states.h"
#include "startup/setup.h"
#include "startup/shell_facilities.h"
#include "test_support.h"
#include "text_providers/text_provider_broker.h"
#include "tray_menu/tray_controller.h"
#include "updater/build_settings.h"

namespace vestral::desktop {
namespace {

class NoNotificationArea final : public platform::TrayHost {
public:
    bool icon_exists(std::string_view) override { return false; }
    std::expected<std::shared_ptr<platform::TrayMenu>, std::string> build_menu(const std::vector<platform::TrayMenuItem>&) override {
        return std::unexpected(std::string("no status notifier host"));
    }
    std::expected<void, std::string> create_icon(platform::TrayIconSpec) override {
        return std::unexpected(std::string("no status notifier host"));
    }
    void remove_icon(std::string_view) override {}
    std::expected<void, std::string> set_icon_menu(std::string_view, std::shared_ptr<platform::TrayMenu>) override { return {}; }
    std::expected<void, std::string> set_icon_picture(std::string_view, std::span<const uint8_t>) override { return {}; }
};

// An application with supervision and a tray over `tray_host`. Its test destroys it: the
// main-window fail-safe thread belongs to a managed state, which stops and joins it first.
struct SetupRig {
    SetupRig(platform::TrayHost& tray_host, std::vector<std::string> args) : tray_host(tray_host), h(std::move(args)) {
        auto& states = h.app.states();
        states.manage<DeepLinkFacility>("deep links", h.shell);
        states.manage<desktop_shell::MainWindowShownState>("shown");
        states.manage<DeepLinkBuffer>("buffer");
        states.manage<sidecar::DaemonSupervisor>("supervisor");
        sidecar::SidecarHost host;
        host.app_executable = "/nonexistent/vestral-desktop";
        states.manage<sidecar::SidecarHost>("host", std::move(host));
        states.manage<tray_menu::TrayController>("tray", h.shell, tray_host, sources,
                                                 [](std::function<void()> task) { task(); return true; });
        h.app.set_tray(&tray_host);
    }
    platform::TrayHost& tray_host;
    testing::NoTraySources sources;
    testing::InvokeHarness h;
};

class Setup : public ::testing::Test {
protected:
    std::string log() { return vestral::testing::read_bytes(home / "desktop.log"); }

    vestral::testing::ProgramFolderLock sweep_lock;
    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv home_env{"VESTRAL_HOME", home.path().string()};
    vestral::testing::ScopedEnv kernel_env{"VESTRAL_DESKTOP_SIDECAR", (home / "no-kernel").string()};
};

TEST_F(Setup, StagesInOrderWithTheSupervisorStartedAndTheTrayFailureTolerated) {
    static NoNotificationArea no_tray;
    SetupRig rig(no_tray, {"vestral-desktop", "--minimized"});
    setup_desktop_app(rig.h.app);
    // The kernel start runs as a task; shutting the runtime down would drop it while still queued.
    for (int i = 0; i < 1000 && log().find("sidecar: boot-time daemon prewarm failed") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rig.h.app.tasks().shutdown();

    const std::string text = log();
    std::size_t at = 0;
    for (const char* line : {"stage: app stage=setup_begin", "window_material: backdrop skipped",
                             "stage: app stage=setup_window_chrome", "stage: app stage=setup_overlays",
                             "startup: tray icon creation failed (continuing without tray): no status notifier host",
                             "stage: app stage=setup_shell", "stage: app stage=setup_backend",
                             "stage: app stage=setup_complete"}) {
        std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
    EXPECT_NE(text.find("sidecar: boot-time daemon prewarm failed"), std::string::npos) << text;
    // Without a tray, --minimized does not hide the window: the fail-safe stands behind it.
    EXPECT_EQ(rig.h.shell.steps, std::vector<std::string>{});
}

TEST_F(Setup, MinimizedWithATrayHidesTheMainWindow) {
    static platform::FakeTrayHost tray;
    SetupRig rig(tray, {"vestral-desktop", "--minimized"});
    setup_desktop_app(rig.h.app);
    rig.h.app.tasks().shutdown();
    EXPECT_TRUE(tray.icon_exists(tray_menu::kTrayIconId));
    EXPECT_EQ(rig.h.shell.steps, std::vector<std::string>{"hide main"});
    EXPECT_EQ(log().find("tray icon creation failed"), std::string::npos);
}

TEST_F(Setup, LinksOpenedWhileRunningWaitForTheFrontEndThenAreAnnounced) {
    static platform::FakeTrayHost tray;
    SetupRig rig(tray, {"vestral-desktop", "vestral://install?model=from-args"});
    auto& links = rig.h.app.states().get<DeepLinkFacility>();
    links.open_urls({"vestral://install?model=too-early"});  // no listener before setup
    setup_desktop_app(rig.h.app);
    rig.h.app.tasks().shutdown();

    links.open_urls({"vestral://install?model=a", "vestral://other?model=x"});
    EXPECT_TRUE(rig.h.shell.emitted.empty());
    EXPECT_EQ(take_pending_deep_link(rig.h.app.states().get<DeepLinkBuffer>()), (std::vector<std::string>{"from-args", "a"}));
    links.open_urls({"VESTRAL://INSTALL?model=b&model=c"});
    ASSERT_EQ(rig.h.shell.emitted.size(), 1u);
    EXPECT_EQ(rig.h.shell.emitted[0].event, "deeplink://install");
    EXPECT_EQ(rig.h.shell.emitted[0].payload, R"(["b","c"])");
}

// A write killed between staging and renaming leaves a whole copy of the settings behind; the
// next start removes those of writers that no longer run and nothing else.
TEST_F(Setup, StaleTemporariesOfDeadWritersGoAtStart) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);  // its number now names no process
    const auto dead = static_cast<std::uint32_t>(child);
    const std::string stale[] = {staging_file_name(dead, 0x18f3a2b4c5d6e7f8, 1), staging_file_name(dead, 0x18f3a2b4c5d6e7f9, 9)};
    const std::string kept[] = {staging_file_name(1, 0x18f3a2b4c5d6e7f8, 1),
                                staging_file_name(static_cast<std::uint32_t>(::getpid()), 0x18f3a2b4c5d6e7f8, 2),
                                ".vestral-notes.tmp", "desktop-local-settings.json"};
    for (const auto& name : stale) vestral::testing::write_bytes(home / name, R"({"vestral-locale":"en"})");
    for (const auto& name : kept) vestral::testing::write_bytes(home / name, "keep");
    static platform::FakeTrayHost tray;
    SetupRig rig(tray, {"vestral-desktop"});
    setup_desktop_app(rig.h.app);
    rig.h.app.tasks().shutdown();
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(home / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(home / name)) << name;
    EXPECT_NE(log().find("startup: removed 2 stale temporary files"), std::string::npos);
}

// An update cut short while it was staged beside the program leaves its staging file there.
TEST_F(Setup, AStagingFileLeftBesideTheProgramGoesAtStart) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    auto program = running_program_path();
    ASSERT_TRUE(program.has_value());
    const auto left = program->parent_path() / staging_file_name(static_cast<std::uint32_t>(child), 0x18f3a2b4c5d6e7f8, 7);
    vestral::testing::write_bytes(left, "half a program");
    static platform::FakeTrayHost tray;
    SetupRig rig(tray, {"vestral-desktop"});
    setup_desktop_app(rig.h.app);
    rig.h.app.tasks().shutdown();
    const bool gone = !std::filesystem::exists(std::filesystem::symlink_status(left));
    std::filesystem::remove(left);
    EXPECT_TRUE(gone);
    EXPECT_NE(log().find("startup: removed 1 stale temporary files"), std::string::npos);
}

// An update staged by a run that quit before its relaunch is never installed: it goes at start.
TEST_F(Setup, AnUpdateAnEarlierRunNeverAppliedGoesAtStart) {
    auto program = running_program_path();
    ASSERT_TRUE(program.has_value());
    const auto staged = staged_update_path(*program);
    vestral::testing::write_bytes(staged, "an update never applied");
    static platform::FakeTrayHost tray;
    SetupRig rig(tray, {"vestral-desktop"});
    setup_desktop_app(rig.h.app);
    rig.h.app.tasks().shutdown();
    const bool gone = !std::filesystem::exists(std::filesystem::symlink_status(staged));
    std::filesystem::remove(staged);
    EXPECT_TRUE(gone);
    EXPECT_NE(log().find("startup: removed 1 stale temporary files"), std::string::npos);
}

// The managed states in their fixed order: the media-grant states first.
TEST(ManagedStates, RegisteredInTheirOrderOnce) {
    testing::InvokeHarness h;
    register_managed_states(h.app);
    const std::vector<std::string> expected = {
        "vestral_desktop::media_grants::NativeDropClaims", "vestral_desktop::media_grants::MediaGrantRegistry",
        "vestral_desktop::media_grants::PickedFolders", "vestral_desktop::desktop_shell::MainWindowShownState", "vestral_desktop::DeepLinkBuffer",
        "vestral_desktop::backend_manager::KernelManagerState", "vestral_desktop::download_accel::DownloadAccelState", "vestral_desktop::engine_activity::EngineActivityRegistry",
        "vestral_desktop::remote_compute::RemoteComputeStore", "vestral_desktop::remote_compute::RemoteRealtimeStore",
        "vestral_desktop::sidecar::DaemonSupervisor", "vestral_desktop::capture::MicrophoneAudioCaptureState",
        "vestral_desktop::capture::SystemAudioCaptureState", "vestral_desktop::dictation::DictationDesktop",
        "vestral_desktop::dictation::DictationShortcutState"};
    EXPECT_EQ(h.app.states().names(), expected);
}

// A relaunch holds the event loop while the running tasks end: typing among them asks none of our
// windows whether it read its keys until the run goes on after all.
TEST(ManagedStates, ARelaunchAsksNoneOfOurWindowsUntilTheRunGoesOn) {
    testing::InvokeHarness h;
    register_managed_states(h.app);
    h.app.tasks().settle();
    const bool while_relaunching = platform::own_event_loop_running();
    h.app.tasks().resume();
    const bool after = platform::own_event_loop_running();
    platform::set_own_event_loop_running(true);
    EXPECT_FALSE(while_relaunching);
    EXPECT_TRUE(after);
}

// At exit the task run time joins its workers: a pack download still running on one of them is
// cancelled rather than waited for.
TEST(ManagedStates, ExitEndsARunningPackDownload) {
    vestral::testing::TempDir dir;
    const auto sleeper = dir.path() / "sleeper.pid";
    const auto controller = dir.path() / "controller.sh";
    vestral::testing::write_bytes(controller, "#!/bin/sh\nsleep 300 & echo $! > '" + sleeper.string() +
                                                  "'\necho '{\"event\":\"downloading\"}'\nwait\n");
    ::chmod(controller.c_str(), 0755);
    vestral::testing::ScopedEnv kernel{"VESTRAL_DESKTOP_SIDECAR", controller.string()};
    vestral::testing::ScopedEnv catalog{"VESTRAL_CATALOG_URL", "https://catalog.vestral.invalid/catalog.json"};
    vestral::testing::ScopedEnv home{"VESTRAL_HOME", (dir.path() / "home").string()};

    testing::InvokeHarness h;
    register_managed_states(h.app);
    sidecar::SidecarHost host;
    auto downloading = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(h.app.tasks().spawn([&host, downloading] {
        (void)backend_plugin_host::run_backend_plugin_host(host, {"prepare-provider", "vulkan"},
                                                           [downloading](const json::Value&) { downloading->set_value(); });
    }));
    ASSERT_EQ(downloading->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    auto shut = std::async(std::launch::async, [&h] { h.app.tasks().shutdown(); });
    const bool ended = shut.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) ::kill(std::stoi(vestral::testing::read_bytes(sleeper)), SIGKILL);  // lets the run end
    EXPECT_TRUE(ended) << "the exit waited for the download";
}

// The exit lets a queued download's task start: one that reaches its controller only after the
// exit's cancel is cancelled all the same, rather than waited for.
TEST(ManagedStates, ExitEndsADownloadThatStartsAfterItsCancel) {
    vestral::testing::TempDir dir;
    const auto sleeper = dir.path() / "sleeper.pid";
    const auto controller = dir.path() / "controller.sh";
    vestral::testing::write_bytes(controller, "#!/bin/sh\nsleep 300 & echo $! > '" + sleeper.string() + "'\nwait\n");
    ::chmod(controller.c_str(), 0755);
    vestral::testing::ScopedEnv kernel{"VESTRAL_DESKTOP_SIDECAR", controller.string()};
    vestral::testing::ScopedEnv catalog{"VESTRAL_CATALOG_URL", "https://catalog.vestral.invalid/catalog.json"};
    vestral::testing::ScopedEnv home{"VESTRAL_HOME", (dir.path() / "home").string()};

    testing::InvokeHarness h;
    register_managed_states(h.app);
    // Stop hooks run in order, at each shutdown: this one runs after the exit's cancel.
    auto cancelled = std::make_shared<std::promise<void>>();
    h.app.tasks().add_stop_hook(
        [cancelled, once = std::make_shared<std::once_flag>()] { std::call_once(*once, [&] { cancelled->set_value(); }); }, {});
    sidecar::SidecarHost host;
    auto outcome = std::make_shared<std::promise<std::string>>();
    ASSERT_TRUE(h.app.tasks().spawn([&host, cancelled, outcome] {
        cancelled->get_future().wait();
        auto run = backend_plugin_host::run_backend_plugin_host(host, {"prepare-provider", "vulkan"});
        outcome->set_value(run ? std::string("downloaded") : run.error());
    }));

    auto shut = std::async(std::launch::async, [&h] { h.app.tasks().shutdown(); });
    const bool ended = shut.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) ::kill(std::stoi(vestral::testing::read_bytes(sleeper)), SIGKILL);  // lets the run end
    EXPECT_TRUE(ended) << "the exit waited for the download";
    EXPECT_EQ(outcome->get_future().get(), backend_plugin_host::kPluginCancelledText);
}

// A kernel switch waits for the captures that run; one still waiting at exit must not hold the
// exit: the captures end first.
TEST(ManagedStates, ExitEndsTheCapturesAWaitingKernelSwitchWaitsFor) {
    testing::InvokeHarness h;
    register_managed_states(h.app);
    auto& activity = h.app.states().get<engine_activity::EngineActivityRegistry>();
    auto& microphone = h.app.states().get<capture::MicrophoneAudioCaptureState>();
    // A running capture as a start leaves it: its session holds a shared lease.
    microphone.slot->session = capture::CaptureSession{
        1, std::make_shared<std::atomic<bool>>(false), nullptr,
        std::make_unique<engine_activity::EngineActivityLease>(engine_activity::begin_engine_activity(activity)), {}};
    auto switching = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(h.app.tasks().spawn([&activity, switching] {
        switching->set_value();
        auto lease = engine_activity::wait_exclusive_engine_activity(activity);
    }));
    ASSERT_EQ(switching->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    auto shut = std::async(std::launch::async, [&h] { h.app.tasks().shutdown(); });
    const bool ended = shut.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) (void)microphone.slot->take();  // drops the lease, so the switch and the exit go on
    EXPECT_TRUE(ended) << "the exit waited for a kernel switch that waited for a capture";
}

// A request to the paired server may wait seconds on a host that does not answer, and a
// transcription half an hour for its result: at exit each is cut off rather than waited for, and
// one that begins later is refused.
TEST(ManagedStates, ExitCutsOffTheRemoteRequestsThatWait) {
    testing::InvokeHarness h;
    register_managed_states(h.app);
    auto& remote = h.app.states().get<remote_compute::RemoteComputeStore>();
    vestral::testing::SilentPeer silent;
    remote_compute::RemoteHttpRequest request;
    request.host = "127.0.0.1";
    request.port = silent.port();
    request.method = "GET";
    request.path = "/v1/models";
    request.running = remote.requests.get();
    auto ended_with = std::make_shared<std::promise<std::string>>();
    ASSERT_TRUE(h.app.tasks().spawn([request, ended_with] {
        auto reply = remote_compute::send_remote_request(request);
        ended_with->set_value(reply ? std::string("an answer") : reply.error());
    }));
    for (int i = 0; i < 4000 && !silent.reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(silent.reached()) << "the request never connected";

    auto shut = std::async(std::launch::async, [&h] { h.app.tasks().shutdown(); });
    EXPECT_EQ(shut.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the exit waited for a remote request";
    shut.get();
    EXPECT_EQ(ended_with->get_future().get(), remote_compute::kRequestsEndedText);
    EXPECT_EQ(remote_compute::send_remote_request(request).error(), remote_compute::kRequestsEndedText);
}

// A relaunch tears the kernel down as the exit does; when the fresh start fails, this run goes on
// and must be able to start its kernel again.
TEST(Relaunch, AFailedStartLeavesTheKernelFreeToStartAgain) {
    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv home_env{"VESTRAL_HOME", home.path().string()};
    vestral::testing::ScopedEnv kernel_env{"VESTRAL_DESKTOP_SIDECAR", VESTRAL_FAKE_KERNEL};
    testing::InvokeHarness h;
    auto& supervisor = h.app.states().manage<sidecar::DaemonSupervisor>("supervisor");
    sidecar::SidecarHost host;
    host.app_executable = "/nonexistent/vestral-desktop";
    ASSERT_TRUE(sidecar::ensure_daemon_running(supervisor, host, std::nullopt, std::nullopt));

    std::vector<std::filesystem::path> started;
    const std::string failure = restart_application(h.app, [&](const std::filesystem::path& executable, const std::vector<std::string>&) {
        started.push_back(executable);
        return std::string("No such file or directory");
    });
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(failure, "No such file or directory");
    EXPECT_NE(vestral::testing::read_bytes(home / "desktop.log").find("startup: relaunch failed: No such file or directory"),
              std::string::npos);
    auto again = sidecar::ensure_daemon_running(supervisor, host, std::nullopt, std::nullopt);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->view.running);
    sidecar::shutdown_daemon_supervisor(supervisor);
}

// The new program image ends every thread at once: the saves handed to tasks just before the
// relaunch have all landed when it starts.
TEST(Relaunch, SavesHandedToTasksLandBeforeTheNewImageStarts) {
    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv home_env{"VESTRAL_HOME", home.path().string()};
    testing::InvokeHarness h;
    constexpr int kSaves = 64;
    for (int i = 0; i < kSaves; ++i) {
        ASSERT_TRUE(h.app.tasks().spawn([path = home / std::to_string(i)] { (void)write_file_atomically(path, "saved"); }));
    }
    int landed = -1;
    (void)restart_application(h.app, [&](const std::filesystem::path&, const std::vector<std::string>&) {
        landed = 0;
        for (int i = 0; i < kSaves; ++i) landed += vestral::testing::read_bytes(home / std::to_string(i)) == "saved" ? 1 : 0;
        return std::string("No such file or directory");
    });
    EXPECT_EQ(landed, kSaves);
}

// The two captures of an application, on a fake sound server, recording into a folder of their own.
class RelaunchWithCaptures : public ::testing::Test {
protected:
    RelaunchWithCaptures() {
        audio->devices = {{{"Built-in", "builtin-key"}, {1, 16000, platform::InputSampleType::I16, "I16"}}};
        audio->default_name = "Built-in";
        manage_capture_states(h.app, audio, [this] { return recordings.path(); });
    }
    capture::MicrophoneAudioCaptureState& microphone() { return h.app.states().get<capture::MicrophoneAudioCaptureState>(); }
    std::expected<void, std::string> start_microphone() {
        return capture::microphone_audio_start(microphone(), activity, events, heard, std::string("mic"), std::nullopt, std::nullopt);
    }
    // A relaunch whose new program does not start; `at_exec` runs as it would have.
    void failed_relaunch(const std::function<void()>& at_exec) {
        (void)restart_application(h.app, [&](const std::filesystem::path&, const std::vector<std::string>&) {
            at_exec();
            return std::string("No such file or directory");
        });
    }

    std::shared_ptr<platform::FakeAudioHost> audio = std::make_shared<platform::FakeAudioHost>();
    vestral::testing::TempDir recordings;
    engine_activity::EngineActivityRegistry activity;
    vestral::testing::EventLog events;
    std::shared_ptr<vestral::testing::FrameSink> heard = std::make_shared<vestral::testing::FrameSink>();
    testing::InvokeHarness h;
};

// A capture keeps its recording in memory until it ends, and the new program image would end it
// unsaved: the captures running at a relaunch end, and their recordings land, before it starts.
// When it does not start, the page has been told that each capture stopped.
TEST_F(RelaunchWithCaptures, TheRunningCapturesSaveTheirRecordingsBeforeTheNewImageStarts) {
    auto played = std::make_shared<vestral::testing::FrameSink>();
    ASSERT_TRUE(start_microphone());
    ASSERT_TRUE(capture::system_audio_start(h.app.states().get<capture::SystemAudioCaptureState>(), activity, events, played, std::string("sys"), std::nullopt));
    audio->feed(std::span<const std::int16_t>(std::vector<std::int16_t>(640, 7)));
    audio->play_loopback(std::vector<std::uint8_t>(640, 9));
    ASSERT_TRUE(heard->wait_for(1));
    ASSERT_TRUE(played->wait_for(1));

    std::vector<std::string> saved;
    failed_relaunch([&] {
        for (const auto& entry : std::filesystem::directory_iterator(recordings.path())) {
            saved.push_back(entry.path().filename().string().substr(0, 4));
        }
    });
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, (std::vector<std::string>{"mic-", "sys-"}));
    EXPECT_EQ(events.payloads("vestral://microphone-audio/stopped"), std::vector<std::string>{R"({"reason":"Stopped by user"})"});
    EXPECT_EQ(events.payloads("vestral://system-audio/stopped"), std::vector<std::string>{R"({"reason":"Capture stopped"})"});
}

// A microphone start still under way when a relaunch ends the captures ends its capture too; its
// stopped event goes out before the start answers, so when the new program does not start the
// page must not be told that capture started.
TEST_F(RelaunchWithCaptures, AStartUnderWayIsNotAnsweredAsStartedAfterItsCaptureEnded) {
    std::promise<void> answered;
    std::promise<void> go_on;
    microphone().after_answer = [&] {
        answered.set_value();
        go_on.get_future().wait();
    };
    auto start = std::async(std::launch::async, [this] { return start_microphone(); });
    ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::optional<std::expected<void, std::string>> answer;
    failed_relaunch([&] {
        go_on.set_value();
        answer = start.get();
    });
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer) << "a capture that had ended was answered as started";
    EXPECT_EQ(answer->error(), capture::kCapturesEndedText);
    EXPECT_EQ(events.payloads("vestral://microphone-audio/stopped"), std::vector<std::string>{R"({"reason":"Stopped by user"})"});
    EXPECT_FALSE(microphone().slot->take().has_value());
}

// An application with its managed states and shell facilities registered, in a home of its own.
class ShellFacilities : public ::testing::Test {
protected:
    ShellFacilities() {
        register_managed_states(h.app);
        register_shell_facilities(h.app, tray);
    }
    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv home_env{"VESTRAL_HOME", home.path().string()};
    testing::InvokeHarness h;
    NoNotificationArea tray;
};

// The updater's requests have no time limit: at exit the updater is stopped, so one still
// waiting on its source ends with the task run time rather than hold the exit.
TEST_F(ShellFacilities, ExitStopsTheUpdater) {
    const auto stop = h.app.states().get<UpdaterSettings>().stop;
    EXPECT_FALSE(stop->load());
    h.app.tasks().shutdown();
    EXPECT_TRUE(stop->load());
}

// A catalog fetch may wait minutes on a server that never answers: at exit it is stopped
// through the catalog's own settings, so the refresh command's task ends with the run time.
TEST_F(ShellFacilities, ExitStopsACatalogFetchThatWaits) {
    auto& catalog = h.app.states().get<catalog_sync::DesktopCatalog>();
    vestral::testing::SilentPeer silent;
    catalog.trust.default_origin = catalog.trust.mirror_origin = "https://127.0.0.1:" + std::to_string(silent.port());
    catalog.client.connect_timeout = catalog.client.response_timeout = std::chrono::minutes(10);
    auto attempted = std::make_shared<std::promise<bool>>();
    ASSERT_TRUE(h.app.tasks().spawn([&catalog, attempted] {
        auto outcome = catalog_sync::refresh_model_catalog(catalog);
        attempted->set_value(outcome && outcome->attempted);
    }));
    for (int i = 0; i < 4000 && !silent.reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(silent.reached()) << "the fetch never connected";

    auto shut = std::async(std::launch::async, [this] { h.app.tasks().shutdown(); });
    const bool ended = shut.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) catalog.client.stop->store(true);  // lets the fetch and the exit end
    EXPECT_TRUE(ended) << "the exit waited for a catalog fetch";
    shut.get();
    EXPECT_TRUE(attempted->get_future().get());
}

// A translation may wait on its provider for up to half a minute per attempt: at exit it is
// cancelled rather than waited for, and one that begins while the exit runs starts cancelled.
TEST_F(ShellFacilities, ExitCancelsTheTextTransformationsThatRun) {
    auto& broker = h.app.states().get<text_providers::TextProviderBroker>();
    auto waiting = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(h.app.tasks().spawn([&broker, waiting] {
        auto guard = text_providers::text_provider_task_begin(broker.registry, "running");
        waiting->set_value();
        if (guard) (void)guard->signal().wait_for(std::chrono::minutes(5));
    }));
    ASSERT_EQ(waiting->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    auto shut = std::async(std::launch::async, [this] { h.app.tasks().shutdown(); });
    const bool ended = shut.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) (void)text_providers::cancel_text_task(*broker.registry, "running");  // lets the run end
    EXPECT_TRUE(ended) << "the exit waited for a text transformation";
    auto late = text_providers::text_provider_task_begin(broker.registry, "late");
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->signal().cancelled());
}

// A keyring call may wait on an unlock prompt that nobody answers: at exit the store is closed,
// so no call holds the exit up.
TEST_F(ShellFacilities, ExitClosesTheKeyring) {
    vestral::testing::PrivateKeyring keyring;
    ASSERT_TRUE(vestral::testing::PrivateKeyring::ready());
    auto& store = h.app.states().get<platform::CredentialStore>();
    EXPECT_TRUE(store.read("dev.vestral.desktop.text-provider", "google:g"));
    h.app.tasks().shutdown();
    EXPECT_FALSE(store.read("dev.vestral.desktop.text-provider", "google:g"));
}

// A relaunch tells the tasks that wait on something outside to end, as the exit does, instead of
// waiting for them until the new image cuts them off; when the fresh start fails, all that the
// exit stops works again.
TEST_F(ShellFacilities, RelaunchEndsTheWaitingTasksAndAFailedOneLetsThemRunAgain) {
    vestral::testing::PrivateKeyring keyring;
    ASSERT_TRUE(vestral::testing::PrivateKeyring::ready());
    auto& broker = h.app.states().get<text_providers::TextProviderBroker>();
    auto waiting = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(h.app.tasks().spawn([&broker, waiting, ended] {
        auto guard = text_providers::text_provider_task_begin(broker.registry, "running");
        waiting->set_value();
        if (guard) (void)guard->signal().wait_for(std::chrono::minutes(5));
        ended->store(true);
    }));
    ASSERT_EQ(waiting->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    bool ended_at_exec = false;
    (void)restart_application(h.app, [&](const std::filesystem::path&, const std::vector<std::string>&) {
        ended_at_exec = ended->load();
        return std::string("No such file or directory");
    });
    if (!ended_at_exec) (void)text_providers::cancel_text_task(*broker.registry, "running");  // lets the task end
    EXPECT_TRUE(ended_at_exec) << "the relaunch waited for a text transformation";

    auto later = text_providers::text_provider_task_begin(broker.registry, "later");
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->signal().cancelled());
    EXPECT_TRUE(h.app.states().get<platform::CredentialStore>().read("dev.vestral.desktop.text-provider", "google:g"));
    EXPECT_FALSE(h.app.states().get<UpdaterSettings>().stop->load());
    EXPECT_FALSE(h.app.states().get<catalog_sync::DesktopCatalog>().client.stop->load());
    EXPECT_FALSE(h.app.states().get<sidecar::DaemonSupervisor>().uploads_ended->load());
    const auto& requests = *h.app.states().get<remote_compute::RemoteComputeStore>().requests;
    EXPECT_FALSE(requests.closed());
    pollfd cut_off{requests.signal(), POLLIN, 0};
    EXPECT_EQ(::poll(&cut_off, 1, 0), 0) << "the requests' signal is still raised";
    EXPECT_FALSE(backend_plugin_host::plugin_cancel_requested(backend_plugin_host::plugin_cancel_mark()));
    EXPECT_FALSE(h.app.states().get<capture::MicrophoneAudioCaptureState>().slot->ended);
}

// A token being saved as the relaunch begins still lands: the keyring closes once the write in
// progress has ended, before the new image would cut it off.
TEST_F(ShellFacilities, RelaunchLetsAKeyringWriteInProgressFinish) {
    vestral::testing::PrivateKeyring keyring("/usr/bin/python3 '" VESTRAL_TEST_SOURCE_DIR "/../text_providers/held_write.py'");
    ASSERT_TRUE(vestral::testing::PrivateKeyring::ready());
    const auto log = [&] { return vestral::testing::read_bytes(keyring.home / "write.log"); };
    auto& store = h.app.states().get<platform::CredentialStore>();
    auto writing = std::async(std::launch::async, [&store] { return store.write("dev.vestral.desktop.remote-compute", "device", "token"); });
    for (int i = 0; i < 400 && log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(log(), "create\n");

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the relaunch below begins meanwhile
        ::kill(keyring.keyring_pid, SIGUSR1);                         // answers the held write
    });
    bool ended_at_exec = false;
    (void)restart_application(h.app, [&](const std::filesystem::path&, const std::vector<std::string>&) {
        ended_at_exec = writing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        return std::string("No such file or directory");
    });
    releaser.join();
    EXPECT_TRUE(ended_at_exec);
    const auto written = writing.get();
    EXPECT_TRUE(written) << written.error();
    EXPECT_EQ(log(), "create\ncreated\n");
}

// A transcription waits on the kernel for as long as it works, and the new image would cut it off
// all the same: a relaunch ends it at once instead of waiting for it.
TEST_F(ShellFacilities, RelaunchEndsARunningTranscription) {
    vestral::testing::ScopedEnv kernel_env{"VESTRAL_DESKTOP_SIDECAR", VESTRAL_FAKE_KERNEL};
    vestral::testing::ScopedEnv mode_env{"FAKE_KERNEL_MODE", "stall-upload"};  // takes a small upload, never answers
    auto& supervisor = h.app.states().get<sidecar::DaemonSupervisor>();
    auto& grants = h.app.states().get<media_grants::MediaGrantRegistry>();
    auto& activity = h.app.states().get<engine_activity::EngineActivityRegistry>();
    sidecar::SidecarHost host;
    host.app_executable = "/nonexistent/vestral-desktop";
    ASSERT_TRUE(sidecar::ensure_daemon_running(supervisor, host, std::nullopt, std::nullopt));
    vestral::testing::write_bytes(home / "talk.wav", "RIFF-words");
    const auto allow = [](const std::filesystem::path&) { return std::expected<void, std::string>(); };
    desktop::LocalTranscribeFileOptions options;
    options.grant_id = media_grants::grant_media_path(grants, {allow, allow, allow}, home / "talk.wav").value().id;
    options.model = "whisper-small";
    options.response_format = "json";
    auto answered = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = answered->get_future();
    ASSERT_TRUE(h.app.tasks().spawn([&supervisor, &grants, &activity, options, answered] {
        auto reply = local_transcribe::transcribe_file_local(supervisor, grants, activity, options);
        answered->set_value(reply ? std::string("a reply") : reply.error());
    }));

    std::string at_exec;
    (void)restart_application(h.app, [&](const std::filesystem::path&, const std::vector<std::string>&) {
        at_exec = answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? answer.get() : "still running";
        return std::string("No such file or directory");
    });
    EXPECT_EQ(at_exec, "Could not reach the Vestral daemon: " + std::string(local_transcribe::kUploadEndedText));
    sidecar::shutdown_daemon_supervisor(supervisor);
}

// WebKitGTK sends the page origin of "vestral-app://localhost/..." pages as their Origin header;
// the kernel must admit exactly that origin, or the front end could not reach it.
TEST(PageOrigin, IsTheOneTheKernelAdmits) {
    EXPECT_EQ(std::count(std::begin(kernel::kApplicationOrigins), std::end(kernel::kApplicationOrigins),
                         platform::kAppPageOrigin),
              1);
}

}  // namespace
}  // namespace vestral::desktop
