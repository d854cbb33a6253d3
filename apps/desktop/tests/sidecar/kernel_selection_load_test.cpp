// The start-up selection load and the uninstall refusal, against a scripted controller.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "../dispatch/invoke_harness.h"

#include "backend_manager/kernel_commands.h"
#include "backend_manager/kernel_selection_store.h"
#include "backend_manager/kernel_status.h"
#include "backend_manager/supervisor_services.h"
#include "engine_activity/engine_activity.h"
#include "media_grants/picked_folders.h"
#include "sidecar/boot_prewarm.h"
#include "sidecar_fixture.h"

namespace vestral::backend_manager {
namespace {

using sidecar::testing::SidecarFixture;

// Left open on purpose: the text ends after host_abi's closing brace, inside the echoed JSON
// object and inside the case statement. Whoever appends to it may add more members, each starting
// with a comma, and must then supply }' to end the JSON and its quote, ;; to end the arm, and esac
// after any further arms.
const std::string kNeutralStatus =
    R"(case "$1" in status) echo '{"schema_version":1,"host_mode":"neutral_dynamic","host_abi":{"fingerprint":"abi-1"})";

// The argument is spliced in after a complete member, so it is either empty or starts with a
// comma, as in ,"activated":{...}. With the default the script answers status with a neutral host
// on which nothing is activated, and prints nothing for other verbs.
std::string status_controller(const std::string& activated = "") {
    return kNeutralStatus + activated + "}';; esac";
}

// A shell fragment that holds the controller's `verb` run until `go` exists (a minute at most).
std::string held_until(const std::filesystem::path& go, const std::string& verb) {
    // Goes in front of a controller script. The && chain skips the wait for other verbs, and the
    // closing newline ends the chain so that the script behind it runs either way. The bound is
    // 6000 sleeps of 0.01 s, after which the run carries on by itself, so a test that never
    // creates the file ends instead of hanging. The path stands in single quotes and so must
    // contain none.
    return "[ \"$1\" = " + verb + " ] && i=0 && while [ ! -f '" + go.string() +
           "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n";
}

// The controller's runs once there are `count` of them (or a minute has passed).
std::vector<std::string> verbs_once(const SidecarFixture& f, std::size_t count) {
    // Polls because the runs are started from another thread: 6000 waits of 10 ms make the minute.
    // A timeout is not reported as such.
    for (int i = 0; i < 6000 && f.verbs().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After a timeout this list is shorter than asked for, and it can also be longer if another
    // run began meanwhile. Callers therefore compare the whole list with the one they expect.
    return f.verbs();
}

// Whether a kernel command could take the manager lock now.
bool lock_could_be_taken(KernelManagerState& manager) {
    // Call this from a thread that does not own the lock itself, since the question is whether
    // somebody else could get it. A lock that is obtained is given back at once, so asking does
    // not hold up the command under test.
    const bool taken = manager.lock.try_lock();
    if (taken) manager.lock.unlock();
    return taken;
}

// Files are compared byte for byte, so this pins the layout as well as the values: a rewritten
// document is indented by two spaces and ends without a newline.
TEST(KernelSelectionLoad, DocumentsAreMadeCurrentAtStartUp) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::string after;  // the file once the load has run
    };
    // The defaults, which also replace a document that cannot be used. One bad field is enough:
    // consent "maybe" discards the whole document, and schema version 7 loses its "cuda" as well.
    const std::string fresh = "{\n  \"schema_version\": 5,\n  \"preferred\": \"cpu\",\n  \"consent\": \"unknown\",\n  \"prompted_backends\": []\n}";
    // Written compactly and with an unknown key, so that any rewrite would show, either in the
    // spacing or in the loss of "extra".
    const std::string current = R"({"schema_version":5,"preferred":"hip","extra":1})";
    // The two legacy cases fix which field wins. Version 3 has only "selected":"cuda", which
    // becomes the preferred backend, while its consent "enabled" goes back to "unknown". Version 2
    // has both fields, and "preferred":"cpu" beats "selected":"cuda", which gives the same text as
    // the defaults.
    const Case cases[] = {
        {"missing", std::nullopt, fresh},
        {"legacy 3 selected cuda", R"({"schema_version":3,"selected":"cuda","consent":"enabled"})",
         "{\n  \"schema_version\": 5,\n  \"preferred\": \"cuda\",\n  \"consent\": \"unknown\",\n  \"prompted_backends\": []\n}"},
        {"legacy 2 preferred cpu", R"({"schema_version":2,"preferred":"cpu","selected":"cuda"})", fresh},
        {"current kept as is", current, current},
        {"bad consent", R"({"schema_version":5,"consent":"maybe"})", fresh},
        {"future version", R"({"schema_version":7,"preferred":"cuda"})", fresh},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SidecarFixture f;
        f.plugin_controller(status_controller());
        const auto file = f.home / "kernel-selection.json";
        // The "missing" case writes nothing, so there the load has to create the file.
        if (c.before) vestral::testing::write_bytes(file, *c.before);
        KernelManagerState manager;
        EXPECT_TRUE(load_kernel_selection(f.host, manager));
        EXPECT_EQ(vestral::testing::read_bytes(file), c.after);
        // Bringing a document up to date asks the host for its status and nothing else; no pack is
        // activated or deactivated, even where the old document named cuda.
        EXPECT_EQ(f.verbs(), std::vector<std::string>{"status"});
    }
}

// The load the boot prewarm makes runs under the kernel manager lock, so it cannot interleave
// with a switch, install or consent answer writing the same document. The host's status run
// waits for a file, holding the load where the lock is checked.
TEST(KernelSelectionLoad, TheBootLoadHoldsTheManagerLock) {
    // The order of steps carries this test: wait until the status run has begun, try the lock, and
    // only then create the file that lets the run finish. Trying the lock earlier or later could
    // find it free although the load does hold it while it works.
    SidecarFixture f;
    const auto go = f.dir.path() / "go";
    f.plugin_controller(held_until(go, "status") + status_controller());
    KernelManagerState manager;
    backend_manager::install_backend_services(f.host, manager);
    // Needs a thread of its own, because the prewarm blocks in the held status run until this
    // thread creates the file.
    std::thread boot([&] { sidecar::boot_daemon_prewarm(f.host, f.supervisor, false); });
    const std::vector<std::string> running = verbs_once(f, 1);
    const bool taken = lock_could_be_taken(manager);
    vestral::testing::write_bytes(go, "");
    boot.join();
    // Checked only after the join: a failed ASSERT returns from the test, and destroying a
    // std::thread that is still joinable ends the whole process. The list also shows that the lock
    // was tried during the status run and not before it.
    ASSERT_EQ(running, std::vector<std::string>{"status"});
    EXPECT_FALSE(taken) << "a kernel command could take the manager lock while the boot load ran";
    // The controller reported a neutral host, so the load succeeded and the supervisor is left set
    // to consult the backend status.
    EXPECT_TRUE(f.supervisor.consult_backend_status.load());
}

// The input names vulkan before cuda, and cuda twice. The file lists each once, in alphabetical
// order, so the same set gives the same bytes whatever order the names arrived in.
TEST(KernelSelectionLoad, APromptedSetIsWrittenSortedOnce) {
    SidecarFixture f;
    f.plugin_controller(status_controller());
    desktop::KernelShellState state = desktop::kernel_shell_state_from_document(R"({"schema_version":5,"prompted_backends":["vulkan","cuda","cuda"]})");
    ASSERT_TRUE(write_kernel_shell_state(f.home, state));
    EXPECT_EQ(vestral::testing::read_bytes(f.home / "kernel-selection.json"),
              "{\n  \"schema_version\": 5,\n  \"preferred\": \"cpu\",\n  \"consent\": \"unknown\",\n  \"prompted_backends\": [\n"
              "    \"cuda\",\n    \"vulkan\"\n  ]\n}");
}

// A host mode other than neutral_dynamic makes the load return false and run deactivate after
// status, so an activation left from before does not stay in force.
TEST(KernelSelectionLoad, AHostThatIsNotNeutralTurnsAccelerationOff) {
    SidecarFixture f;
    f.plugin_controller(R"(case "$1" in status) echo '{"schema_version":1,"host_mode":"legacy","host_abi":{"fingerprint":"abi-1"}}';; esac)");
    vestral::testing::write_bytes(f.home / "kernel-selection.json", R"({"schema_version":3,"selected":"cuda"})");
    KernelManagerState manager;
    EXPECT_FALSE(load_kernel_selection(f.host, manager));
    EXPECT_EQ(f.verbs(), (std::vector<std::string>{"status", "deactivate"}));
    EXPECT_NE(f.desktop_log().find("kernel-selection: optional acceleration disabled because bundled open core does not expose "
                                   "the required neutral_dynamic backend host"),
              std::string::npos);
    // The document keeps its old schema version and its cuda choice: on such a host it is neither
    // migrated nor reset, unlike the version 3 case on a neutral host, which is rewritten as
    // version 5.
    EXPECT_EQ(vestral::testing::read_bytes(f.home / "kernel-selection.json"), R"({"schema_version":3,"selected":"cuda"})");
}

// The pack the host runs on is refused before any uninstall run.
TEST(KernelUninstall, TheActivePackIsInUse) {
    SidecarFixture f;
    // The activation carries the same fingerprint, abi-1, as the host itself, so it counts as
    // belonging to this host.
    f.plugin_controller(status_controller(
        R"(,"activated":{"backend_id":"vulkan","vendor":"vulkan","host_abi_fingerprint":"abi-1","artifact_fingerprint":"a","device_target":"vk"})"));
    KernelManagerState manager;
    auto removed = kernel_uninstall(f.host, "vulkan", manager);
    ASSERT_FALSE(removed);
    EXPECT_EQ(json::to_text(removed.error()),
              R"({"kind":"pack_in_use","message":"cannot delete the in-use acceleration pack; switch away first"})");
    EXPECT_EQ(f.verbs(), std::vector<std::string>{"status"});
}

// The in-use check and the uninstall run both hold the kernel manager lock, so no switch can
// activate the pack, nor an install or import change it, between the check and the removal.
// Each case holds one of the two runs where the lock is checked.
TEST(KernelUninstall, TheCheckAndTheRunHoldTheManagerLock) {
    // The expected runs double as the signal to go on: their number is what verbs_once waits for,
    // and their text, verb and argument together, shows which run is being held.
    struct Case {
        const char* held;
        std::vector<std::string> running;  // the runs begun while it is held
    };
    // Holding status stops the command at its check, with one run begun. Holding uninstall lets
    // status finish first, so two runs have begun and the lock is tried during the removal itself.
    const Case cases[] = {{"status", {"status"}}, {"uninstall", {"status", "uninstall cuda"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        SidecarFixture f;
        const auto go = f.dir.path() / "go";
        // The hold comes first in the script, so the run is noted as begun but gives no answer
        // until the file exists. The status arm has no activation, which lets the uninstall of
        // cuda pass the in-use check.
        f.plugin_controller(held_until(go, c.held) + kNeutralStatus +
                            "}';; uninstall) echo '{\"schema_version\":1,\"event\":\"uninstalled\"}';; list) echo '{\"packs\":[]}';; esac");
        KernelManagerState manager;
        // Filled in by the command thread and read here only after the join, which is what makes
        // the unguarded access sound. The outer optional tells a command that never answered from
        // one that answered with an error.
        std::optional<Managed<KernelStatus>> removed;
        std::thread command([&] { removed = kernel_uninstall(f.host, "cuda", manager); });
        const std::vector<std::string> running = verbs_once(f, c.running.size());
        const bool taken = lock_could_be_taken(manager);
        vestral::testing::write_bytes(go, "");
        command.join();
        // All assertions wait until the file is written and the thread is joined. Leaving the test
        // earlier would destroy a joinable thread and leave the controller waiting out its minute.
        ASSERT_EQ(running, c.running);
        EXPECT_FALSE(taken) << "a kernel command could take the manager lock while the uninstall ran";
        ASSERT_TRUE(removed && *removed) << (removed ? json::to_text(removed->error()) : "no answer");
    }
}

// How the output of an uninstall run becomes an answer. Each script first reports a neutral host
// with nothing active, so the command gets past its own check and the outcome depends on the
// uninstall arm alone.
TEST(KernelUninstall, RunOutcomes) {
    struct Case {
        const char* run;
        const char* result;  // the error's JSON, or "ok"
    };
    // A failed event is classed by its code, not its class: class io with code pack_in_use gives
    // pack_in_use, and the message becomes "pack_in_use: held". Without an event, "in-use" on
    // stderr leads to the same kind. An exit of 0 is not enough without an uninstalled event,
    // which gives io. An uninstalled event counts even when another event follows it.
    const Case cases[] = {
        {R"(echo '{"schema_version":1,"event":"failed","class":"io","code":"pack_in_use","message":"held"}'; exit 1)",
         R"({"kind":"pack_in_use","message":"pack_in_use: held"})"},
        {"echo 'pack is in-use' >&2; exit 4", R"({"kind":"pack_in_use","message":"backend plugin controller exited with exit code: 4: pack is in-use"})"},
        {R"(echo '{"schema_version":1,"event":"other"}')", R"({"kind":"io","message":"backend plugin command returned no uninstall report"})"},
        {R"(echo '{"schema_version":1,"event":"uninstalled"}'; echo '{"event":"verifying"}')", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run);
        SidecarFixture f;
        // The case's text is placed between "uninstall) " and ";;", so it has to be a list of
        // shell commands that is valid there. An exit in it ends the controller with that status.
        f.plugin_controller(kNeutralStatus + "}';; uninstall) " + c.run + ";; list) echo '{\"packs\":[]}';; esac");
        KernelManagerState manager;
        auto removed = kernel_uninstall(f.host, "cuda", manager);
        EXPECT_EQ(removed ? "ok" : json::to_text(removed.error()), c.result);
    }
}

// Names are matched exactly, so "CUDA" is as unknown as "metal". The name "cpu" is refused too,
// since there is no pack to install for it.
TEST(KernelCommands, BackendNamesAreExact) {
    SidecarFixture f;
    f.plugin_controller(status_controller());
    KernelManagerState manager;
    for (const char* name : {"cpu", "CUDA", "metal"}) {
        auto installed = kernel_install(backend_plugin_host::plugin_cancel_mark(), f.host, name, manager);
        ASSERT_FALSE(installed);
        EXPECT_EQ(json::to_text(installed.error()), std::string(R"({"kind":"unknown_backend","message":"unknown backend ')") + name + "'\"}");
    }
    // The same name gets a different message here: cpu is a backend, but one that runs without an
    // optional provider, so there is no consent to record for it.
    EXPECT_EQ(json::to_text(kernel_record_maintenance_choice("cpu", true, manager).error()),
              R"({"kind":"unknown_backend","message":"backend 'cpu' does not support optional provider consent"})");
    // Not even status was run, so the names are checked before the controller is asked anything.
    EXPECT_TRUE(f.verbs().empty());
}

// A download the user cancels while its command still waits for the manager lock, which another
// kernel command holds, is cancelled once it runs; the same command sent after the cancel goes
// ahead. The test holds the lock itself, so the cancel lands before the run starts.
TEST(KernelCommands, ACancelSentWhileTheCommandWaitsIsItsOwn) {
    SidecarFixture f;
    const auto folder = f.dir.path() / "import";
    std::filesystem::create_directories(folder);
    const std::string view =
        R"("backend_id":"vulkan","vendor":"vulkan","host_abi_fingerprint":"abi-1","artifact_fingerprint":"a","device_target":"vk")";
    // One arm serves both verbs, so that install and import each get a prepared event and succeed
    // when they are not cancelled. That success is needed for the second half of each round.
    f.plugin_controller(kNeutralStatus + "}';; prepare-provider|import) echo '{\"schema_version\":1,\"event\":\"prepared\"," + view +
                        ",\"size_bytes\":4,\"protected_bytes\":4}';; list) echo '{\"packs\":[]}';; esac");
    vestral::testing::InvokeHarness h;
    h.app.states().manage<sidecar::SidecarHost>("host", f.host);
    auto& manager = h.app.states().manage<KernelManagerState>("manager");
    h.app.states().manage<sidecar::DaemonSupervisor>("supervisor");
    h.app.states().manage<engine_activity::EngineActivityRegistry>("activity");
    auto& picked = h.app.states().manage<media_grants::PickedFolders>("picked");
    const std::string import_args = R"({"backend":"vulkan","path":")" + folder.string() + R"(","enable":false})";
    // Both commands go through the same steps. Only the import reads a folder; recording the pick
    // for the install as well just keeps the loop uniform.
    const std::pair<const char*, std::string> commands[] = {{"kernel_install", R"({"backend":"vulkan"})"}, {"kernel_import", import_args}};
    for (const auto& [command, args] : commands) {
        SCOPED_TRACE(command);
        // Taken before the command is sent, so the command cannot get past the lock until the
        // cancel has been answered. The lock is declared inside the loop, so a failed ASSERT also
        // releases it.
        std::unique_lock held(manager.lock);
        media_grants::record_picked_folder(picked, "main", folder);
        std::promise<dispatch::Answer> answered;
        dispatch::Invoke waiting = h.make(command, json::parse(args).value());
        // The responder refers to this round's promise, so the answer has to arrive before the
        // round ends; the wait further down is there for that.
        waiting.responder = dispatch::Responder([&](dispatch::Answer a) { answered.set_value(std::move(a)); });
        // Has to return while the command still waits. If the command ran on this thread, it would
        // block on the lock that this same thread holds.
        ASSERT_TRUE(dispatch::handle_invoke(std::move(waiting)));
        // Answered while the manager lock is held, so cancelling must not need that lock.
        // Otherwise a waiting or running download could not be cancelled until it was over.
        auto cancelled = h.call("kernel_cancel_download", "{}");
        ASSERT_TRUE(cancelled.answer);
        EXPECT_EQ(cancelled.answer->json, "null");
        held.unlock();
        auto first = answered.get_future();
        // The limit turns a command that never answers into a failed test instead of a hang.
        ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(first.get().json, R"({"kind":"cancelled"})");
        // Picked again, because a pick allows one import only; the second run then does not depend
        // on what the cancelled one did with the first pick.
        media_grants::record_picked_folder(picked, "main", folder);
        // The same command with the same arguments, but sent after the cancel: it must succeed,
        // which shows that the earlier cancel is not left behind for later commands.
        auto later = h.call(command, args);
        ASSERT_TRUE(later.answer);
        EXPECT_TRUE(later.answer->ok) << later.answer->json;
    }
}

// One backend's entry and the prompt, from the host's status, the document and the packs.
TEST(KernelStatusView, EntriesAndThePrompt) {
    const desktop::BackendPluginHostStatus cpu_host{1, "neutral_dynamic", {"abi-1"}, std::nullopt};
    desktop::BackendPluginHostStatus cuda_host = cpu_host;
    cuda_host.activated = desktop::ActivatedBackendView{"cuda", "cuda", "abi-1", "a", "sm_86"};
    // Mind the field order: here the artifact fingerprint comes before the host fingerprint, while
    // the activated view has them the other way round. This pack was built for abi-0 and the host
    // is abi-1, so it is shown as needs_update, with its size of 7 bytes.
    const desktop::InstalledBackendView stale{"vulkan", "vulkan", "a", "abi-0", "", 7, 7};
    auto document = [](const char* text) { return desktop::kernel_shell_state_from_document(text); };
    struct Case {
        const char* name;
        desktop::BackendPluginHostStatus host;
        desktop::KernelShellState state;
        std::vector<desktop::InstalledBackendView> packs;
        std::string backend;
        std::string entry;
        bool prompt;
    };
    // The prompt appears in one case only: cuda is preferred, the host runs on the cpu, consent is
    // not refused and cuda has not been asked about. Each other case that prefers an accelerator
    // breaks one of these: cuda is already active, hip is among the prompted backends, or consent
    // is "disabled". An active backend counts as ready and in_use even when no pack is listed for
    // it.
    const Case cases[] = {
        {"cpu", cpu_host, {}, {}, "cpu",
         R"({"backend":"cpu","ready":true,"isBundledDefault":true,"installedCoreVersion":null,"installedSizeBytes":null,"needsUpdate":false})", false},
        {"nothing installed", cpu_host, {}, {}, "hip",
         R"({"backend":"hip","ready":false,"isBundledDefault":false,"installedCoreVersion":null,"installedSizeBytes":null,"needsUpdate":false,"libraryState":"uninstalled"})",
         false},
        {"another host's pack", cpu_host, {}, {stale}, "vulkan",
         R"({"backend":"vulkan","ready":false,"isBundledDefault":false,"installedCoreVersion":null,"installedSizeBytes":7,"needsUpdate":true,"libraryState":"needs_update"})",
         false},
        {"active without a pack", cuda_host, document(R"({"schema_version":5,"preferred":"cuda"})"), {}, "cuda",
         R"({"backend":"cuda","ready":true,"isBundledDefault":false,"installedCoreVersion":null,"installedSizeBytes":null,"needsUpdate":false,"libraryState":"in_use"})",
         false},
        {"preferred but on the cpu", cpu_host, document(R"({"schema_version":5,"preferred":"cuda"})"), {}, "cuda",
         R"({"backend":"cuda","ready":false,"isBundledDefault":false,"installedCoreVersion":null,"installedSizeBytes":null,"needsUpdate":false,"libraryState":"uninstalled"})",
         true},
        {"asked already", cpu_host, document(R"({"schema_version":5,"preferred":"hip","consent":"enabled","prompted_backends":["hip"]})"), {},
         "cpu", R"({"backend":"cpu","ready":true,"isBundledDefault":true,"installedCoreVersion":null,"installedSizeBytes":null,"needsUpdate":false})",
         false},
        {"refused", cpu_host, document(R"({"schema_version":5,"preferred":"hip","consent":"disabled"})"), {}, "cpu",
         R"({"backend":"cpu","ready":true,"isBundledDefault":true,"installedCoreVersion":null,"installedSizeBytes":null,"needsUpdate":false})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KernelStatus view = build_kernel_status(c.host, c.state, c.packs);
        auto entry = std::find_if(view.backends.begin(), view.backends.end(), [&](const auto& b) { return b.backend == c.backend; });
        // Stops before the iterator is dereferenced, should the view have no entry for the
        // backend.
        ASSERT_NE(entry, view.backends.end());
        EXPECT_EQ(json::to_text(*entry), c.entry);
        EXPECT_EQ(view.maintenance.prompt_required, c.prompt);
    }
    // "metal" is not among the known backends, so the preference falls back to cpu, and with cpu
    // preferred there is nothing to prompt for.
    const KernelStatus metal = build_kernel_status(cpu_host, document(R"({"schema_version":5,"preferred":"metal"})"), {});
    EXPECT_EQ(metal.preferred, "cpu");
    EXPECT_FALSE(metal.maintenance.prompt_required);
}

// An activated pack the kernel's last start could not load is installed, not in use, and why is said.
TEST(KernelStatusView, ABootThatFellBackToTheCpuSaysWhy) {
    desktop::BackendPluginHostStatus host{1, "neutral_dynamic", {"abi-1"}, std::nullopt};
    host.activated = desktop::ActivatedBackendView{"cuda", "cuda", "abi-1", "a", "sm_86"};
    const std::vector<desktop::InstalledBackendView> packs{{"cuda", "cuda", "a", "abi-1", "sm_86", 9, 9}};
    // The control: with the same activation and pack but no fallback, cuda is selected. The change
    // further down therefore comes from the fallback alone.
    EXPECT_EQ(build_kernel_status(host, {}, packs).selected, "cuda");
    // The fallback names the pack "cuda-sim" while the activation says "cuda". The names need not
    // match: any reported fallback means that the kernel is on the cpu.
    host.boot_fallback = desktop::BootFallbackView{"cuda-sim", "backend pack 'cuda-sim' failed verification"};
    const KernelStatus view = build_kernel_status(host, {}, packs);
    EXPECT_EQ(view.selected, "cpu");
    EXPECT_EQ(view.fallback_reason, "backend pack 'cuda-sim' failed verification");
    // Taken by position, so this also relies on cuda being the third backend in the list. The
    // entry stays ready, but its state is "installed" rather than "in_use".
    EXPECT_EQ(json::to_text(view.backends[2]),
              R"({"backend":"cuda","ready":true,"isBundledDefault":false,"installedCoreVersion":null,"installedSizeBytes":9,"needsUpdate":false,"libraryState":"installed"})");
}

TEST(KernelStatusView, AnAnswerToThePromptIsRecorded) {
    SidecarFixture f;
    KernelManagerState manager;
    vestral::testing::write_bytes(f.home / "kernel-selection.json", R"({"schema_version":5,"preferred":"cuda","consent":"enabled"})");
    // No value for consent means that only the fact of asking is recorded: "enabled" stays as it
    // was and cuda joins the prompted backends.
    ASSERT_TRUE(kernel_record_maintenance_choice("cuda", std::nullopt, manager));
    EXPECT_EQ(json::to_text(desktop::read_kernel_shell_state(f.home)),
              R"({"schema_version":5,"preferred":"cuda","consent":"enabled","prompted_backends":["cuda"]})");
    // Consent is one value for the whole document, so refusing hip also turns it to "disabled"
    // while cuda stays preferred. The earlier prompted entry is kept.
    ASSERT_TRUE(kernel_record_maintenance_choice("hip", false, manager));
    EXPECT_EQ(json::to_text(desktop::read_kernel_shell_state(f.home)),
              R"({"schema_version":5,"preferred":"cuda","consent":"disabled","prompted_backends":["cuda","hip"]})");
}

// Only a description of the named vendor for this host with packs for it is offered.
TEST(KernelManifestSizes, InvalidDescriptionsAreOmitted) {
    SidecarFixture f;
    const std::string sizes = R"("size_bytes":6,"plugin_size_bytes":5,"vendor_size_bytes":1,"required_download_size_bytes":6,)"
                              R"("required_plugin_download_size_bytes":5,"required_vendor_download_size_bytes":1)";
    // A second case on "$2" answers by vendor. The three descriptions share the same sizes, where
    // 5 for the plugin and 1 for the vendor files make 6, so each of the others is left out for a
    // single reason: cuda is for abi-2, and hip has no target packs.
    f.plugin_controller(kNeutralStatus + "}';;\n describe-provider) case \"$2\" in\n" +
                        "  vulkan) echo '{\"vendor\":\"vulkan\",\"host_abi_fingerprint\":\"abi-1\",\"target_pack_count\":2," + sizes + "}';;\n" +
                        "  cuda) echo '{\"vendor\":\"cuda\",\"host_abi_fingerprint\":\"abi-2\",\"target_pack_count\":2," + sizes + "}';;\n" +
                        "  hip) echo '{\"vendor\":\"hip\",\"host_abi_fingerprint\":\"abi-1\",\"target_pack_count\":0," + sizes + "}';;\n" +
                        " esac;; esac");
    auto listed = kernel_manifest_sizes(f.host);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(json::to_text(*listed),
              R"({"vulkan":{"asset":"signed-vulkan-provider","catalogActivatedPackCount":null,"sizeBytes":6,"pluginSizeBytes":5,)"
              R"("vendorSizeBytes":1,"requiredDownloadSizeBytes":6,"requiredPluginDownloadSizeBytes":5,"requiredVendorDownloadSizeBytes":1}})");
    // An omitted vendor does not fail the listing; the log is where it can be seen.
    for (const char* omitted : {"cuda", "hip"}) {
        EXPECT_NE(f.desktop_log().find(std::string("kernel-provider: invalid ") + omitted + " description omitted"), std::string::npos);
    }
}

}  // namespace
}  // namespace vestral::backend_manager
