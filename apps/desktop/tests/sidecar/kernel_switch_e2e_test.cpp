// The kernel commands end to end through the command layer: a CPU kernel switched onto the
// simulated Vulkan accelerator the test kernel boots, a pack that does not boot, and a switch
// requested while a transcription holds the engine.
#include <gtest/gtest.h>

#include <future>

#include "../dispatch/invoke_harness.h"
#include "backend_manager/kernel_status.h"
#include "backend_manager/supervisor_services.h"
#include "backend_pack_home.h"
#include "engine_activity/engine_activity.h"
#include "json/writer.h"
#include "media_grants/picked_folders.h"
#include "sidecar_fixture.h"

namespace vestral::backend_manager {
namespace {

// A controller that stands for the kernel's plugin mode: "activate" puts the staged activation
// record of the pack in place, "deactivate" removes it, "status" reports it.
std::string switching_controller(const std::filesystem::path& staged) {
    // The only state is whether active.json exists: status reports an activation exactly when the
    // file is there. Activate copies the staged record instead of moving it, so it can be run
    // again after a deactivate. The staged path is spliced in between single quotes and must
    // contain none. Verbs without an arm, uninstall and import among them, print nothing.
    return R"(  active="$VESTRAL_HOME/backends/active.json"
  view='"backend_id":"vulkan","vendor":"vulkan","host_abi_fingerprint":"abi-1","artifact_fingerprint":"art-1","device_target":"vk-1"'
  host='"schema_version":1,"host_mode":"neutral_dynamic","host_abi":{"fingerprint":"abi-1"}'
  case "$1" in
    status) if [ -f "$active" ]; then echo "{$host,\"activated\":{$view}}"; else echo "{$host}"; fi;;
    list) echo '{"schema_version":1,"event":"packs","packs":[]}';;
    prepare-provider) echo '{"schema_version":1,"event":"download_started","resume_from":0,"bytes_total":4}'
      echo "{\"schema_version\":1,\"event\":\"prepared\",$view,\"size_bytes\":4,\"protected_bytes\":4}";;
    activate) cp ')" + staged.string() + R"(' "$active"; echo "{\"schema_version\":1,\"event\":\"activated\",$view}";;
    deactivate) rm -f "$active"; echo '{"schema_version":1,"event":"deactivated"}';;
  esac)";
}

// The order of members matters. The pack is built inside the fixture's home, the key is taken from
// the pack, and the supervisor is a reference into the harness's state. Destruction runs the other
// way, so the harness goes first, while the home and the environment it used still exist.
struct SwitchRig {
    sidecar::testing::SidecarFixture f;
    vestral::testing::BackendPackHome pack;
    vestral::testing::ScopedEnv key;
    vestral::testing::InvokeHarness h;
    sidecar::DaemonSupervisor& supervisor;

    // Optional because only the kernel-driven controller sets them. As members they stay in the
    // environment until the rig is gone, so a restarted kernel sees the same values as the first
    // one.
    std::optional<vestral::testing::ScopedEnv> live_target;
    std::optional<vestral::testing::ScopedEnv> live_driver;

    // The kernel's own plugin mode drives the pack unless a scripted controller stands for it.
    enum class Controller { Scripted, Kernel };
    // Passing false for `installed` leaves the pack's files and the catalog without an installed
    // pack, which is where an import has to start from.
    explicit SwitchRig(Controller controller = Controller::Scripted, const std::string& plugin_variant = "vulkan-sim",
                       bool installed = true)
        : pack(f.home, plugin_variant),
          key("VESTRAL_TEST_CATALOG_PUBLIC_KEY", pack.key.public_key_hex()),
          supervisor(h.app.states().manage<sidecar::DaemonSupervisor>("supervisor")) {
        pack.write_catalog();
        if (installed) pack.install_pack();
        if (controller == Controller::Kernel) {
            // With exec the kernel takes the shell's place, so its output and exit status reach
            // the caller unchanged, and "$@" hands on the verb and its arguments as they were
            // given.
            f.plugin_controller("exec '" + std::string(VESTRAL_TEST_KERNEL) + "' __vestral-backend-plugin \"$@\"",
                                VESTRAL_TEST_KERNEL, pack.trust().default_catalog_url());
            live_target.emplace("VESTRAL_TEST_LIVE_DEVICE_TARGET", std::string(vestral::testing::kSimulatedVulkanTarget));
            live_driver.emplace("VESTRAL_TEST_LIVE_DRIVER_VERSION", std::string(vestral::testing::kSimulatedDriver));
        } else {
            // A real activation record is written and then moved out of the home. The rig thus
            // starts without an active pack, on the cpu, while the scripted activate has a record
            // to put in place that the real kernel can boot from.
            pack.write_activation(pack.activation_of(pack.entry()));
            const auto staged = f.dir.path() / "staged-active.json";
            // A rename does not cross file systems, so the staging folder has to be on the same
            // one as the home. It comes before the controller is set up, because the script
            // contains the staged path.
            std::filesystem::rename(f.home / "backends" / "active.json", staged);
            f.plugin_controller(switching_controller(staged), VESTRAL_TEST_KERNEL, pack.trust().default_catalog_url());
        }

        // The commands use the host held in the harness's state, so the services have to be
        // installed on that copy. The credentials are only pointed to and remain the fixture's,
        // which outlives the harness.
        sidecar::SidecarHost host;
        host.app_executable = f.host.app_executable;
        host.credentials = &f.credentials;
        host.emit = f.host.emit;
        host.emit_to_main = f.host.emit_to_main;
        auto& managed = h.app.states().manage<sidecar::SidecarHost>("host", std::move(host));
        install_backend_services(managed, h.app.states().manage<KernelManagerState>("manager"));
        h.app.states().manage<engine_activity::EngineActivityRegistry>("activity");
        h.app.states().manage<media_grants::PickedFolders>("picked");
        supervisor.limits = f.supervisor.limits;
        // Does what the boot does: the selection is loaded, and its result decides whether the
        // supervisor consults the backend status. It has to follow install_backend_services, which
        // ties the host to the manager.
        supervisor.consult_backend_status = managed.load_kernel_selection();
    }
    // Runs before any member is destroyed, so the kernel is stopped while its home, pack and
    // environment are still there.
    ~SwitchRig() { sidecar::shutdown_daemon_supervisor(supervisor); }

    // The user picks `folder` in the main window's dialog.
    void pick(const std::filesystem::path& folder) {
        // One pick allows one import, so call this before every import that should get past the
        // folder check.
        media_grants::record_picked_folder(h.app.states().get<media_grants::PickedFolders>(), "main", folder);
    }
    std::string answer(const std::string& command, const std::string& args = "{}") {
        auto out = h.call(command, args);
        if (!out.answer) return "(no answer)";
        return (out.answer->ok ? "ok " : "err ") + out.answer->json;
    }
    // The provider of the running kernel's first device.
    std::string first_device_provider() {
        // Asks the running kernel itself instead of the command layer, so a switch that is only
        // reported does not pass. Failures come back as text, which a failed comparison then
        // prints.
        auto endpoint = sidecar::managed_daemon_endpoint(supervisor);
        if (!endpoint) return "not running: " + endpoint.error();
        auto devices = sidecar::probe_daemon_devices(endpoint->url.substr(7));
        if (!devices || devices->devices.empty()) return "no devices";
        return devices->devices.front().provider;
    }
    std::string selected() {
        // Cuts off the "ok " that answer() puts in front, so this is for use where kernel_status
        // succeeds. The result is JSON text, quotes included, hence the "\"cpu\"" in the
        // comparisons.
        auto status = json::parse(answer("kernel_status").substr(3));
        return status ? json::write(*status->find("selected")) : "unreadable";
    }
};

TEST(KernelSwitchE2E, CpuKernelMovesOntoTheSimulatedAccelerator) {
    SwitchRig rig;
    ASSERT_TRUE(rig.answer("daemon_start").starts_with("ok ")) << rig.f.desktop_log();
    EXPECT_EQ(rig.first_device_provider(), "cpu");
    // Kept to show later that the switch started a new process rather than changing the running
    // one.
    const auto cpu_pid = sidecar::managed_daemon_endpoint(rig.supervisor)->pid;
    EXPECT_EQ(rig.selected(), "\"cpu\"");

    const std::string switched = rig.answer("kernel_switch", R"({"backend":"vulkan"})");
    ASSERT_TRUE(switched.starts_with(R"(ok {"distributionMode":"neutral_plugin_host","selected":"vulkan","lastGood":"vulkan","preferred":"vulkan",)"))
        << switched;
    EXPECT_EQ(rig.first_device_provider(), "vulkan");
    EXPECT_NE(sidecar::managed_daemon_endpoint(rig.supervisor)->pid, cpu_pid);
    EXPECT_EQ(rig.selected(), "\"vulkan\"");
    // The choice is also on disk, so it holds for the next start. The space after the colon is
    // part of the file's indented layout.
    EXPECT_NE(vestral::testing::read_bytes(rig.f.home / "kernel-selection.json").find("\"preferred\": \"vulkan\""), std::string::npos);
    EXPECT_NE(rig.f.desktop_log().find("downloading-vulkan"), std::string::npos);

    // And back: the activation is removed and the kernel runs on the CPU again.
    EXPECT_TRUE(rig.answer("kernel_switch", R"({"backend":"cpu"})").starts_with(R"(ok {"distributionMode":"neutral_plugin_host","selected":"cpu")"));
    EXPECT_EQ(rig.first_device_provider(), "cpu");
    EXPECT_FALSE(std::filesystem::exists(rig.f.home / "backends" / "active.json"));
}

// The same switch driven by the kernel's own plugin mode: the installed pack is verified and
// reused, activated for the live device, and booted by the restarted kernel.
TEST(KernelSwitchE2E, TheKernelsPluginModeActivatesTheInstalledPack) {
    SwitchRig rig(SwitchRig::Controller::Kernel);
    ASSERT_TRUE(rig.answer("daemon_start").starts_with("ok ")) << rig.f.desktop_log();
    EXPECT_EQ(rig.first_device_provider(), "cpu");
    const std::string status = rig.answer("kernel_status");
    // The text searched for stops right after "installedSizeBytes": because the size depends on
    // how the pack was built. The pack counts as ready while the kernel still runs on the cpu.
    EXPECT_NE(status.find(R"({"backend":"vulkan","ready":true,"isBundledDefault":false,"installedCoreVersion":null,)"
                          R"("installedSizeBytes":)"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find(R"("libraryState":"installed"})"), std::string::npos) << status;

    const std::string switched = rig.answer("kernel_switch", R"({"backend":"vulkan"})");
    ASSERT_TRUE(switched.starts_with(R"(ok {"distributionMode":"neutral_plugin_host","selected":"vulkan",)")) << switched;
    EXPECT_NE(switched.find(R"("libraryState":"in_use"})"), std::string::npos) << switched;
    EXPECT_EQ(rig.first_device_provider(), "vulkan");
    EXPECT_TRUE(std::filesystem::exists(rig.f.home / "backends" / "active.json"));
    // Asked while the pack is in use, so it must be refused. The same request succeeds at the end
    // of the test, once the kernel is back on the cpu.
    EXPECT_EQ(rig.answer("kernel_uninstall", R"({"backend":"vulkan"})"),
              R"(err {"kind":"pack_in_use","message":"cannot delete the in-use acceleration pack; switch away first"})");

    EXPECT_TRUE(rig.answer("kernel_switch", R"({"backend":"cpu"})").starts_with(R"(ok {"distributionMode":"neutral_plugin_host","selected":"cpu")"));
    EXPECT_EQ(rig.first_device_provider(), "cpu");
    EXPECT_FALSE(std::filesystem::exists(rig.f.home / "backends" / "active.json"));
    const std::string removed = rig.answer("kernel_uninstall", R"({"backend":"vulkan"})");
    EXPECT_NE(removed.find(R"("libraryState":"uninstalled"})"), std::string::npos) << removed;
}

// An import takes the pack's signed files from a folder the user picked: a folder not picked is
// refused before anything runs, one modified file is refused, the signed ones install the pack
// (and enabling switches onto it at once).
TEST(KernelSwitchE2E, TheKernelsPluginModeImportsAFolderOfSignedFiles) {
    // Starts without an installed pack, so the accelerator can only come from the import.
    SwitchRig rig(SwitchRig::Controller::Kernel, "vulkan-sim", false);
    ASSERT_TRUE(rig.answer("daemon_start").starts_with("ok "));
    const auto folder = rig.f.dir.path() / "import";
    // The copy keeps the file name of the original, so that only its content differs when it is
    // modified later.
    const auto plugin = folder / rig.pack.plugin_source.filename();
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(rig.pack.plugin_source, plugin);
    const std::string args = R"({"backend":"vulkan","path":")" + folder.string() + R"(","enable":true})";
    // The whole answer is kept, so comparing it after the refused import would show any change in
    // the status, not just in one field.
    const std::string before = rig.answer("kernel_status");
    // Built with the JSON writer, so the message is escaped the same way as in the real answer.
    const std::string not_picked = R"(err {"kind":"io","message":)" +
                                   json::write(json::Value(std::string(media_grants::kFolderNotPickedText))) + "}";
    EXPECT_EQ(rig.answer("kernel_import", args), not_picked);
    EXPECT_EQ(rig.answer("kernel_status"), before) << "nothing was imported";
    EXPECT_EQ(rig.first_device_provider(), "cpu");

    // One extra byte is enough to make the file differ from what was signed, while its name and
    // place stay right.
    vestral::testing::write_bytes(plugin, vestral::testing::read_bytes(rig.pack.plugin_source) + "x");
    rig.pick(folder);
    const std::string refused = rig.answer("kernel_import", args);
    EXPECT_TRUE(refused.starts_with(R"(err {"kind":"manifest_verify","message":"local GPU acceleration pack import rejected: )")) << refused;
    EXPECT_EQ(rig.first_device_provider(), "cpu");
    // The import before this one was refused, yet it used the pick up: what counts is that the
    // folder check let it through, not that it succeeded.
    EXPECT_EQ(rig.answer("kernel_import", args), not_picked) << "a pick is used up by the import it allowed";

    // The modified copy is still in place, and copy_file reports an error for an existing target
    // unless it is told to overwrite.
    std::filesystem::copy_file(rig.pack.plugin_source, plugin, std::filesystem::copy_options::overwrite_existing);
    rig.pick(folder);
    const std::string imported = rig.answer("kernel_import", args);
    EXPECT_TRUE(imported.starts_with(R"(ok {"distributionMode":"neutral_plugin_host","selected":"vulkan",)")) << imported;
    EXPECT_EQ(rig.first_device_provider(), "vulkan");
    // With no download running, a cancel is still answered with success.
    EXPECT_EQ(rig.answer("kernel_cancel_download"), "ok null");
}

TEST(KernelSwitchE2E, APackThatDoesNotBootFallsBackToTheCpu) {
    // The controller reports a successful activation for this variant as for the other, so the
    // failure shows only when the restarted kernel tries to load the pack.
    SwitchRig rig(SwitchRig::Controller::Scripted, "vulkan-sim-empty");
    ASSERT_TRUE(rig.answer("daemon_start").starts_with("ok "));
    // The supervisor's own fallback brings a CPU kernel up; the switch then finds it unattested.
    auto& host = rig.h.app.states().get<sidecar::SidecarHost>();
    host.resource_dir = rig.f.dir.path() / "resources";
    sidecar::testing::put(*host.resource_dir / "binaries" / "vestral", "shipped");
    // The command reports an error although a kernel is running at the end: the one that came up
    // does not run on vulkan, and that is what was asked for.
    EXPECT_EQ(rig.answer("kernel_switch", R"({"backend":"vulkan"})"),
              R"(err {"kind":"daemon_restart_failed","message":"bundled neutral host did not attest the requested vulkan provider"})");
    {
        // The fixture's event list is shared with the threads that emit, so it is read under its
        // mutex.
        std::lock_guard lock(rig.f.events_mutex);
        EXPECT_TRUE(std::any_of(rig.f.main_events.begin(), rig.f.main_events.end(),
                                [](const auto& e) { return e.first == "vestral://sidecar-kernel-fallback"; }));
    }
    // Nothing of the failed switch stays behind: the device, the reported selection, the
    // activation record and the saved preference are all checked, since each is kept in a
    // different place.
    EXPECT_EQ(rig.first_device_provider(), "cpu");
    EXPECT_EQ(rig.selected(), "\"cpu\"");
    EXPECT_FALSE(std::filesystem::exists(rig.f.home / "backends" / "active.json"));
    EXPECT_EQ(vestral::testing::read_bytes(rig.f.home / "kernel-selection.json").find("vulkan"), std::string::npos);
}

// Both switches restart the kernel, so both wait for a running transcription: the accelerated
// one once its pack is prepared, the CPU one before it deactivates anything.
TEST(KernelSwitchE2E, ASwitchWaitsForTheRunningTranscription) {
    struct Case {
        std::string from, to;
        std::string reached;    // the last verb run before the gate
        std::string forbidden;  // the first verb past it
    };
    // Towards vulkan, prepare-provider may run during the transcription but activate may not.
    // Towards the cpu there is nothing to prepare, so status is the last run allowed and
    // deactivate is the first one that has to wait.
    for (const Case& c : {Case{"cpu", "vulkan", "prepare-provider vulkan", "activate vulkan"},
                          Case{"vulkan", "cpu", "status", "deactivate"}}) {
        SCOPED_TRACE(c.to);
        SwitchRig rig;
        ASSERT_TRUE(rig.answer("daemon_start").starts_with("ok "));
        // For the way back, the rig is first really switched onto vulkan, so there is an
        // activation to remove.
        if (c.from != "cpu") {
            ASSERT_TRUE(rig.answer("kernel_switch", R"({"backend":")" + c.from + "\"}").starts_with("ok "));
        }
        // Taken after the setup, whose own runs already include verbs such as "status". Only runs
        // from here on are counted, or the wait below could be satisfied too early.
        const std::size_t verbs_before = rig.f.verbs().size();
        auto& activity = rig.h.app.states().get<engine_activity::EngineActivityRegistry>();
        // Stands for the running transcription. The optional lets the test end the lease at a
        // chosen moment instead of at the end of the scope.
        std::optional<engine_activity::EngineActivityLease> transcription(engine_activity::begin_engine_activity(activity));

        std::promise<dispatch::Answer> answered;
        auto answer = answered.get_future();
        dispatch::Invoke invoke = rig.h.make("kernel_switch", json::parse(R"({"backend":")" + c.to + "\"}").value());
        invoke.responder = dispatch::Responder([&](dispatch::Answer a) { answered.set_value(std::move(a)); });
        ASSERT_TRUE(dispatch::handle_invoke(std::move(invoke)));
        auto ran_since = [&](const std::string& verb) {
            // The list is copied once, so both iterators belong to the same vector while further
            // runs are being recorded. The std::min keeps the start from passing the end.
            const auto verbs = rig.f.verbs();
            return std::find(verbs.begin() + static_cast<std::ptrdiff_t>(std::min(verbs_before, verbs.size())), verbs.end(), verb) !=
                   verbs.end();
        };
        // Waits up to 200 times 25 ms, or 5 seconds, for the switch to reach the gate. Without
        // this the checks below could pass just because the switch had not got that far.
        for (int i = 0; i < 200 && !ran_since(c.reached); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_TRUE(ran_since(c.reached));
        // Neither changed nor restarted while the transcription runs.
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        EXPECT_FALSE(ran_since(c.forbidden));
        EXPECT_EQ(rig.first_device_provider(), c.from);

        // Ending the lease is the only thing that changes here, so the switch that now completes
        // was waiting for it.
        transcription.reset();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const dispatch::Answer a = answer.get();
        EXPECT_TRUE(a.ok) << a.json;
        EXPECT_EQ(rig.first_device_provider(), c.to);
    }
}

}  // namespace
}  // namespace vestral::backend_manager
