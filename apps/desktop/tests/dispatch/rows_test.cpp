// Each row of the landed shell, supervision and updater commands, reached once through the
// dispatcher: its arguments decoded, its state found and its result or error encoded.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dispatch/command.h"
#include "media_grants/picked_folders.h"
#include "invoke_harness.h"
#include "no_tray_sources.h"
#include "platform/autostart.h"
#include "platform/credential_store_memory.h"
#include "platform/fake/fake_tray_host.h"
#include "platform/fake/recording_url_opener.h"
#include "remote_compute/remote_realtime.h"
#include "sidecar/daemon_supervisor.h"
#include "sidecar/sidecar_host.h"
#include "startup/desktop_states.h"
#include "test_support.h"
#include "tray_menu/tray_controller.h"
#include "updater/build_settings.h"
#include "updater/update_commands.h"

namespace vestral::dispatch {
namespace {

// It keeps the login setting in memory, so the tests change nothing on the machine, and the public
// field lets a test read the result without going through a command.
class RecordingLoginItem final : public platform::LaunchAtLogin {
public:
    std::expected<bool, std::string> is_enabled() override { return enabled; }
    std::expected<void, std::string> set_enabled(bool on) override {
        enabled = on;
        return {};
    }
    bool enabled = false;
};

class Rows : public ::testing::Test {
protected:
    // Each facility is managed under a label and found by its type. The executable path lies in
    // the fresh home and nothing is created there, which is why the bundled documents are not
    // found.
    Rows() {
        auto& states = h.app.states();
        states.manage<sidecar::DaemonSupervisor>("supervisor");
        states.manage<desktop::DownloadAccelState>("accel");
        states.manage<media_grants::PickedFolders>("picked");
        sidecar::SidecarHost host;
        host.app_executable = home.path() / "app" / "vestral-desktop";
        host.credentials = &credentials;
        host.file_manager = file_manager;
        states.manage<sidecar::SidecarHost>("host", std::move(host));
        // adopt takes the shared pointer the fixture also holds, so a test can look at the very
        // object the commands change.
        states.adopt<platform::LaunchAtLogin>("login", login);
        states.manage<desktop::UpdaterSettings>("updater", desktop::built_in_updater_settings());
        states.manage<desktop::StagedUpdateState>("staged");
        // The controller's tasks run inline and report success, so a tray change is complete by
        // the time its command has answered.
        states.manage<tray_menu::TrayController>("tray", h.shell, tray_host, sources,
                                                 [](std::function<void()> task) { task(); return true; });
    }
    // The body of a destructor runs before the members are destroyed, so the supervisor is shut
    // down while the harness and everything the host points to still exist.
    ~Rows() override { sidecar::shutdown_daemon_supervisor(h.app.states().get<sidecar::DaemonSupervisor>()); }

    // Passing nullopt as the window sends the invoke without one, which tests the rows that need a
    // real window. Unlike a missing answer, a command the dispatcher does not take fails the test
    // here.
    std::string answer(const std::string& command, const std::string& args, std::optional<std::string> window = "main") {
        auto out = h.call(command, args, std::move(window));
        EXPECT_TRUE(out.taken) << command;
        if (!out.answer) return "(no answer)";
        return (out.answer->ok ? "ok " : "err ") + out.answer->json;
    }

    vestral::testing::TempDir home;
    // The environment is set by members declared before the harness, so it is in place when the
    // application is built and is restored only after the application is gone.
    vestral::testing::ScopedEnv home_env{"VESTRAL_HOME", home.path().string()};
    vestral::testing::ScopedEnv models_env{"VESTRAL_MODELS_DIR", std::nullopt};
    // Nothing creates this path, so starting the kernel fails in the same way on every machine.
    vestral::testing::ScopedEnv kernel_env{"VESTRAL_DESKTOP_SIDECAR", (home / "no-kernel").string()};
    vestral::testing::ScopedEnv update_env{"VESTRAL_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"};
    testing::InvokeHarness h;
    platform::MemoryCredentialStore credentials;
    std::shared_ptr<RecordingLoginItem> login = std::make_shared<RecordingLoginItem>();
    platform::FakeTrayHost tray_host;
    testing::NoTraySources sources;
    std::shared_ptr<platform::RecordingUrlOpener> file_manager = std::make_shared<platform::RecordingUrlOpener>();
};

TEST_F(Rows, SupervisionSettingsAndDocuments) {
    EXPECT_EQ(answer("daemon_hf_token_present", "{}"), "ok false");
    EXPECT_EQ(answer("daemon_set_hf_token", R"({"token":" hf_x "})"), "ok null");
    EXPECT_EQ(answer("daemon_hf_token_present", "{}"), "ok true");
    // Leaving out the token is not an argument error. It clears the stored one, as the next check
    // shows.
    EXPECT_EQ(answer("daemon_set_hf_token", "{}"), "ok null");
    EXPECT_EQ(answer("daemon_hf_token_present", "{}"), "ok false");
    EXPECT_EQ(answer("read_bundled_doc", R"({"name":"x.md"})"), R"(err "Unknown bundled document: x.md")");
    EXPECT_EQ(answer("bundled_core_provenance_json", "{}"), R"(err "Bundled core-provenance.json was not found.")");
    EXPECT_EQ(answer("reveal_bundled_doc", "{}"),
              R"(err "invalid args `name` for command `reveal_bundled_doc`: command reveal_bundled_doc missing required key name")");
    EXPECT_EQ(answer("open_log_directory", "{}"), "ok null");
    // With a fresh VESTRAL_HOME the log directory is the home itself, and it is opened through the
    // recording opener, so no file manager appears.
    EXPECT_EQ(file_manager->urls(), std::vector<std::string>{home.path().string()});
    EXPECT_EQ(answer("daemon_default_model", "{}"),
              R"(ok {"status":"unset","modelId":null,"pull":null,"activation":"unavailable"})");
}

TEST_F(Rows, KernelTasksAnswerThroughTheirResponder) {
    // Stopping when nothing runs is a success and returns the full status with its fields null.
    EXPECT_EQ(answer("daemon_stop", "{}"),
              R"(ok {"running":false,"url":null,"token":null,"pid":null,"backend":null,"modelPackPath":null,"binaryPath":null,"lastError":null})");
    // Only the error prefix is checked, since the rest of the text is not part of what this row
    // promises.
    const std::string start = answer("daemon_start", "{}");
    EXPECT_TRUE(start.starts_with("err \"")) << start;
    EXPECT_EQ(answer("daemon_restart", "{}").substr(0, 4), "err ");
    EXPECT_EQ(answer("remote_server_sync", "{}"), "ok null");
    EXPECT_EQ(answer("daemon_set_models_dir", R"({"newDir":"relative/models"})"),
              R"(err "Models directory must be an absolute path.")");
    // The key must be spelled newDir. The snake case spelling counts as missing, and the error
    // names the expected key.
    EXPECT_EQ(answer("daemon_set_models_dir", R"({"new_dir":"/x"})"),
              R"(err "invalid args `newDir` for command `daemon_set_models_dir`: command daemon_set_models_dir missing required key newDir")");
    // A number is refused while decoding, with its type and value in the text. The well-typed name
    // below gets further and fails for another reason.
    EXPECT_TRUE(answer("daemon_set_default_model", R"({"model":7})")
                    .starts_with(R"(err "invalid args `model` for command `daemon_set_default_model`: invalid type: integer `7`)"));
    EXPECT_EQ(answer("daemon_set_default_model", R"({"model":"whisper-base"})").substr(0, 4), "err ");
}

TEST_F(Rows, TrayLoginMenuAndMaterials) {
    EXPECT_EQ(answer("desktop_tray_icon_status", "{}"), "ok false");
    // The dictation state is accepted while the icon is still off, so callers need not enable the
    // tray first.
    EXPECT_EQ(answer("desktop_tray_set_dictation_active", R"({"active":true})"), "ok null");
    EXPECT_EQ(answer("desktop_set_tray_icon", R"({"enabled":true})"), "ok null");
    EXPECT_EQ(answer("desktop_tray_icon_status", "{}"), "ok true");
    EXPECT_EQ(answer("desktop_tray_sync", "{}"), "ok null");
    // The prefix `err "invalid args ` plus the quoted name `active` is 26 characters, so the
    // comparison stops right after the argument name.
    EXPECT_EQ(answer("desktop_tray_set_dictation_active", R"({"active":"yes"})").substr(0, 26), R"(err "invalid args `active`)");
    EXPECT_EQ(answer("desktop_launch_at_login_status", "{}"), "ok false");
    EXPECT_EQ(answer("desktop_set_launch_at_login", R"({"enabled":true})"), "ok null");
    // Reading the item itself shows that the command reached it and did not merely answer ok.
    EXPECT_TRUE(login->enabled);
    EXPECT_EQ(answer("desktop_launch_at_login_status", "{}"), "ok true");
    EXPECT_EQ(answer("desktop_window_show_system_menu", "{}"), R"(err "GetSystemMenu returned no menu")");
    // Without a window the refusal is a different one from the missing menu above, so the two
    // failures can be told apart.
    EXPECT_EQ(answer("desktop_window_show_system_menu", "{}", std::nullopt),
              "err \"" + std::string(kNotAWindowText) + "\"");
    EXPECT_EQ(answer("desktop_window_material_active", "{}"), "ok false");
    EXPECT_EQ(answer("desktop_overlay_material_active", "{}"), "ok false");
}

TEST_F(Rows, UpdateTasksDecodeTheChannel) {
    // Both commands have to refuse a missing channel with the same wording, each under its own
    // name. With a channel given, the test asks only for an error, not for a certain text.
    for (const char* command : {"desktop_check_for_update", "desktop_download_and_install_update"}) {
        EXPECT_EQ(answer(command, "{}"), std::string("err \"invalid args `channel` for command `") + command +
                                             "`: command " + command + " missing required key channel\"");
        const std::string refused = answer(command, R"({"channel":"stable"})");
        EXPECT_TRUE(refused.starts_with("err \"")) << refused;
    }
}

TEST_F(Rows, MissingFacilityAnswersTheStateError) {
    testing::InvokeHarness bare;
    auto out = bare.call("desktop_tray_icon_status", "{}");
    ASSERT_TRUE(out.answer);
    EXPECT_FALSE(out.answer->ok);
    // The text names `app`, not the label `tray` under which the fixture manages the controller,
    // so changing that label does not alter this error.
    EXPECT_EQ(out.answer->json, "\"" + state_not_managed_text("app", "desktop_tray_icon_status") + "\"");
}

}  // namespace
}  // namespace vestral::dispatch

namespace vestral::dispatch {
namespace {

TEST_F(Rows, RemoteComputeCommands) {
    // These two stores are managed here and not in the fixture, since no other row of this suite
    // uses them.
    h.app.states().manage<remote_compute::RemoteComputeStore>("store");
    h.app.states().manage<remote_compute::RemoteRealtimeStore>("realtime");
    EXPECT_TRUE(answer("remote_compute_state", "{}").starts_with(R"(ok {"role":"local","client":{"host":"","port":8080,"status":"idle",)"));
    // The address is sent with spaces around it and comes back trimmed, so the stored form is the
    // bare one.
    EXPECT_TRUE(answer("remote_compute_set_server_config", R"({"listenAddress":" ::1 ","port":8443})")
                    .ends_with(R"("server":{"listen_address":"::1","port":8443,"pending_requests":[],"paired_devices":[]}})"));
    EXPECT_TRUE(answer("remote_compute_set_role", R"({"role":"server"})").starts_with(R"(ok {"role":"server",)"));
    EXPECT_TRUE(answer("remote_compute_set_role", R"({"role":"admin"})").starts_with("err "));
    EXPECT_EQ(answer("remote_compute_get_models", "{}"), R"(err "Remote compute client is not connected.")");
    // The client is not connected here either, yet the answer is about the method, so the method
    // is checked before the connection.
    EXPECT_EQ(answer("remote_compute_json", R"({"method":"PUT","path":"/v1/capabilities"})"), R"(err "Remote compute JSON method is invalid.")");
    // PCM16 samples take two bytes each, so three bytes end in half a sample. No session is open,
    // but the frame error wins over that one.
    EXPECT_EQ(answer("remote_compute_realtime_send_audio", R"({"bytes":[1,2,3]})"),
              R"(err "Vestral remote realtime audio frame must be PCM16LE bytes.")");
    EXPECT_EQ(answer("remote_compute_realtime_close", "{}"), R"(err "Vestral remote realtime session is not open.")");
    // The same harness calls from another window here, and the command is refused by name before
    // its request is looked at.
    EXPECT_EQ(answer("remote_transcript_history_replace", R"({"request":{"id":"x","revision":0,"transcriptJson":"{}"}})", "live-overlay"),
              R"(err "Command remote_transcript_history_replace not allowed by ACL")");
    // The result depends on the network of the machine running the test, so both null and a string
    // have to pass.
    const std::string lan = answer("remote_compute_lan_ipv4", "{}");
    EXPECT_TRUE(lan == "ok null" || lan.starts_with("ok \"")) << lan;
}

}  // namespace
}  // namespace vestral::dispatch
