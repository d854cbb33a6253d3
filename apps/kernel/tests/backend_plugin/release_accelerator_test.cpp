// The release kernel manages accelerator packs on its own: its plugin verbs install, import,
// activate and uninstall the simulated packs with the device their images report, and the kernel
// it serves then transcribes on that device. The catalog is a local file signed with the build's
// local-development key; the packs come from a loopback HTTPS server the OpenSSL roots variable
// names.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "backend/backend_digests.h"
#include "backend/install_tree.h"
#include "backend/qualification.h"
#include "backend_pack_home.h"
#include "curl_exchange.h"
#include "json/reader.h"
#include "kernel_process.h"
#include "local_https_server.h"
#include "plugin_run.h"
#include "test_pki.h"
#include "test_support.h"
#include "tiny_whisper.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;
using namespace vestral::kernel::testing;
using backend::BackendVendor;
using vestral::testing::ScopedEnv;
using vestral::testing::TempDir;

const std::string kPluginName = "libggml-vulkan-sim.so";

// The simulated pack as a catalog entry of `vendor` on the device the module reports.
void make_entry(vestral::testing::BackendPackHome& pack, BackendVendor vendor, const std::string& origin) {
    auto& e = pack.entry();
    e.files.front().url = origin + "/" + kPluginName;
    if (vendor != BackendVendor::Cuda) return;
    e.vendor = BackendVendor::Cuda;
    e.id = "cuda-sim";
    e.targets = {"sm_86"};
    e.activation.qualified_device_target = "sm_86";
    e.activation.qualified_driver_version = "535.104.5";
}

class ReleaseAccelerator : public ::testing::Test {
protected:
    void use_pack(const std::string& variant, BackendVendor vendor) {
        pack_.emplace(dir_ / "home", variant);
        make_entry(*pack_, vendor, server_.origin());
        write_catalog();
        server_.route("/" + kPluginName, {{.body = vestral::testing::read_bytes(pack_->plugin_source)}});
    }
    void write_catalog() { ASSERT_TRUE(pack_->write_local_catalog(catalog_file_, kIdentity)); }
    ::testing::AssertionResult killing_ends_the_qualification_child(bool whole_group);

    // The tests' own build of the kernel reads a short limit for its children.
    PluginRun plugin(std::vector<std::string> args, bool test_kernel = false) {
        const fs::path errors = dir_ / "plugin.err";
        fs::remove(errors);
        const std::string home = pack_->home.string();
        return finish_plugin_run(test_kernel ? start_test_kernel(plugin_args(std::move(args)), home, errors.string())
                                             : start_kernel(plugin_args(std::move(args)), home, errors.string()),
                                 errors.string());
    }

    fs::path import_folder() {
        const fs::path folder = dir_ / "import";
        fs::create_directories(folder);
        fs::copy_file(pack_->plugin_source, folder / kPluginName, fs::copy_options::overwrite_existing);
        return folder;
    }

    static constexpr const char* kIdentity = "local:accelerator-tests";
    TempDir dir_;
    vestral::testing::TestPki pki_ = vestral::testing::make_test_pki(dir_.path());
    vestral::testing::LocalHttpsServer server_{pki_.server_cert, pki_.server_key};
    fs::path catalog_file_ = dir_ / "catalog" / "catalog.json";
    std::optional<vestral::testing::BackendPackHome> pack_;
    ScopedEnv file_{"VESTRAL_CATALOG_FILE", catalog_file_.string()};
    ScopedEnv identity_{"VESTRAL_CATALOG_IDENTITY", kIdentity};
    ScopedEnv roots_{"SSL_CERT_FILE", pki_.ca_pem.string()};
};

// The outcome of the pack's last qualification child, as recorded in the home.
json::Value qualification_outcome(vestral::testing::BackendPackHome& pack) {
    const std::string scope = fmt::format("qualify/{}/{}", backend::backend_vendor_name(pack.entry().vendor),
                                          backend::backend_artifact_fingerprint(pack.entry()));
    const fs::path record = *backend::qualification_record_path(pack.home, scope);
    auto value = json::parse(vestral::testing::read_bytes(fs::path(record).replace_extension("outcome.json")));
    return value ? std::move(*value) : json::Value();
}

// The fixture's transcript of one of its samples.
std::string fixture_text(const fs::path& fixture, const std::string& file) {
    std::ifstream in(fixture / "samples" / "transcripts.jsonl");
    for (std::string line; std::getline(in, line);) {
        auto v = json::parse(line);
        if (v && text_at(*v, "file") == file) return text_at(*v, "text");
    }
    return {};
}

TEST_F(ReleaseAccelerator, PluginVerbsManageTheSimulatedPacksOnTheDevicesTheyReport) {
    struct Case {
        std::string variant;
        BackendVendor vendor;
        std::string backend;
        std::string target;
        std::string driver;
    };
    for (const Case& c : {Case{"vulkan-sim", BackendVendor::Vulkan, "vulkan",
                               std::string(vestral::testing::kSimulatedVulkanTarget), "1.3.250"},
                          Case{"cuda-sim", BackendVendor::Cuda, "cuda", "sm_86", "535.104.5"},
                          // A driver that prints on standard output leaves the records as they are.
                          Case{"vulkan-sim-chatty", BackendVendor::Vulkan, "vulkan",
                               std::string(vestral::testing::kSimulatedVulkanTarget), "1.3.250"},
                          // Nor does one whose helper process holds the qualification's pipes after it.
                          Case{"vulkan-sim-helper", BackendVendor::Vulkan, "vulkan",
                               std::string(vestral::testing::kSimulatedVulkanTarget), "1.3.250"}}) {
        SCOPED_TRACE(c.variant);
        fs::remove_all(dir_ / "home");
        use_pack(c.variant, c.vendor);
        // Nothing installed: no image to ask for the device.
        expect_plugin_failure(plugin({"activate", c.backend}), "unsupported_device", "device_discovery_failed");

        PluginRun prepared = plugin({"prepare-provider", c.backend});
        ASSERT_EQ(prepared.exit_code, 0) << prepared.errors;
        EXPECT_EQ(text_at(prepared.last(), "event"), "prepared");
        EXPECT_EQ(text_at(prepared.last(), "device_target"), c.target);
        EXPECT_EQ(text_at(prepared.last(), "driver_version"), c.driver);
        const json::Value outcome = qualification_outcome(*pack_);
        ASSERT_NE(outcome.find("passed"), nullptr);
        EXPECT_TRUE(*outcome.find("passed")->as_bool());
        EXPECT_EQ(text_at(outcome, "detail"), c.variant == "cuda-sim" ? "CUDA0" : "Vulkan0");
        PluginRun activated = plugin({"activate", c.backend});
        ASSERT_EQ(activated.exit_code, 0) << activated.errors;
        EXPECT_EQ(text_at(activated.last(), "device_target"), c.target);
        expect_plugin_failure(plugin({"uninstall", c.backend}), "pack_in_use", "pack_in_use");

        ASSERT_EQ(plugin({"deactivate"}).exit_code, 0);
        PluginRun removed = plugin({"uninstall", c.backend});
        ASSERT_EQ(removed.exit_code, 0) << removed.errors;
        EXPECT_EQ(number_at(removed.last(), "removed_packs"), 1u);

        PluginRun imported = plugin({"import", c.backend, import_folder().string()});
        ASSERT_EQ(imported.exit_code, 0) << imported.errors;
        EXPECT_EQ(text_at(imported.last(), "device_target"), c.target);
        EXPECT_EQ(plugin({"activate", c.backend}).exit_code, 0);
    }
}

// After the verbs, the release kernel boots the pack and an accelerated transcription runs on it.
TEST_F(ReleaseAccelerator, TheActivatedPackTranscribesTheFixtureOnItsDevice) {
    auto fixture = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
    ASSERT_TRUE(fixture.has_value());
    use_pack("vulkan-sim", BackendVendor::Vulkan);
    ASSERT_EQ(plugin({"prepare-provider", "vulkan"}).exit_code, 0);
    ASSERT_EQ(plugin({"activate", "vulkan"}).exit_code, 0);
    const ImportedModel imported = import_as_default(*fixture, pack_->home);
    ServingKernel kernel = serve_kernel({"--model-pack", imported.pack}, pack_->home.string(), (dir_ / "kernel.log").string());
    ASSERT_NE(kernel.port, 0);
    Http listed = curl(kernel.port, {}, "/v1/devices");
    ASSERT_EQ(listed.status, 200u) << listed.body;
    const json::Value devices = listed.json();
    const json::Value& accelerator = devices.find("devices")->as_array()->front();
    EXPECT_EQ(text_at(accelerator, "provider"), "vulkan") << vestral::testing::read_bytes(dir_ / "kernel.log");
    Http h = curl(kernel.port,
                  {"-F", "file=@" + (*fixture / "samples" / "s1_digits.wav").string(), "-F", "model=" + imported.model, "-F",
                   "response_format=json", "-F", "execution_target=accelerated"},
                  "/v1/audio/transcriptions");
    stop(kernel.child);
    ASSERT_EQ(h.status, 200u) << h.body;
    EXPECT_EQ(text_at(h.json(), "text"), fixture_text(*fixture, "s1_digits.wav"));
    EXPECT_EQ(h.header("X-Vestral-Execution-Device"), text_at(accelerator, "name"));
}

// An activated pack whose installed plugin changed afterwards is not loaded: the kernel runs on the
// CPU, says why on standard error, and the plugin status reports the same reason until it boots
// the pack again.
TEST_F(ReleaseAccelerator, ATamperedActivePackBootsOnTheCpuAndSaysWhy) {
    use_pack("vulkan-sim", BackendVendor::Vulkan);
    ASSERT_EQ(plugin({"prepare-provider", "vulkan"}).exit_code, 0);
    ASSERT_EQ(plugin({"activate", "vulkan"}).exit_code, 0);
    const fs::path plugin_file = *backend::backend_pack_directory(pack_->home / "backends", pack_->entry()) / kPluginName;
    const std::string good = vestral::testing::read_bytes(plugin_file);
    std::string bad = good;
    bad[bad.size() / 2] ^= 0x01;
    vestral::testing::write_bytes(plugin_file, bad);

    auto boot = [&](const fs::path& log) {
        ServingKernel kernel = serve_kernel({"--no-model"}, pack_->home.string(), log.string());
        EXPECT_NE(kernel.port, 0);
        Http listed = curl(kernel.port, {}, "/v1/devices");
        stop(kernel.child);
        return text_at(listed.json().find("devices")->as_array()->front(), "provider");
    };
    EXPECT_EQ(boot(dir_ / "tampered.log"), "cpu");
    const std::string log = vestral::testing::read_bytes(dir_ / "tampered.log");
    const std::string says = "the activated accelerator pack 'vulkan-sim' was not loaded; running on the CPU: ";
    ASSERT_NE(log.find(says), std::string::npos) << log;
    const std::string reason = log.substr(log.find(says) + says.size(), log.find('\n', log.find(says)) - log.find(says) - says.size());
    EXPECT_NE(reason.find("sha256 mismatch"), std::string::npos) << reason;
    PluginRun status = plugin({"status"});
    ASSERT_NE(status.last().find("boot_fallback"), nullptr) << status.errors;
    EXPECT_EQ(text_at(*status.last().find("boot_fallback"), "reason"), reason);

    vestral::testing::write_bytes(plugin_file, good);
    EXPECT_EQ(boot(dir_ / "restored.log"), "vulkan");
    EXPECT_EQ(plugin({"status"}).last().find("boot_fallback"), nullptr);
}

// A pack whose computation crashes, never returns (also once it closed its output) or gives NaN
// fails its qualification child, after the install and again at activation; it is never activated
// and the kernel stays on the CPU.
TEST_F(ReleaseAccelerator, APackThatCrashesOrHangsInQualificationIsRefused) {
    struct Case {
        std::string variant;
        bool test_kernel;  // for a short limit
        std::string says;
    };
    ScopedEnv limit("VESTRAL_TEST_QUALIFICATION_LIMIT_MS", "1500");
    for (const Case& c : {Case{"vulkan-sim-crash", false, "the qualification child crashed (Aborted)"},
                          Case{"vulkan-sim-hang", true, "the qualification child did not finish within 1500 ms"},
                          Case{"vulkan-sim-mute-hang", true, "the qualification child did not finish within 1500 ms"},
                          Case{"vulkan-sim-nan", false, "the device's result differs from the CPU's by nan"}}) {
        SCOPED_TRACE(c.variant);
        fs::remove_all(dir_ / "home");
        use_pack(c.variant, BackendVendor::Vulkan);
        for (const char* verb : {"prepare-provider", "activate"}) {
            PluginRun refused = plugin({verb, "vulkan"}, c.test_kernel);
            expect_plugin_failure(refused, "qualification", "qualification_failed");
            EXPECT_NE(text_at(refused.last(), "message").find(c.says), std::string::npos) << text_at(refused.last(), "message");
        }
        const json::Value outcome = qualification_outcome(*pack_);
        ASSERT_NE(outcome.find("passed"), nullptr);
        EXPECT_FALSE(*outcome.find("passed")->as_bool());
        EXPECT_FALSE(fs::exists(backend::backend_activation_state_path(pack_->home)));
        ServingKernel kernel = serve_kernel({"--no-model"}, pack_->home.string());
        Http listed = curl(kernel.port, {}, "/v1/devices");
        stop(kernel.child);
        EXPECT_EQ(text_at(listed.json().find("devices")->as_array()->front(), "provider"), "cpu");
    }
}

// A driver that crashes or never returns while its devices are probed fails the discovery, after
// the import and again at activation, instead of taking the plugin process with it.
TEST_F(ReleaseAccelerator, ADriverThatCrashesOrHangsWhenProbedFailsTheDiscovery) {
    struct Case {
        std::string variant;
        std::string says;
    };
    ScopedEnv limit("VESTRAL_TEST_QUALIFICATION_LIMIT_MS", "1500");
    for (const Case& c : {Case{"vulkan-sim-init-crash", "the device probe child crashed (Aborted)"},
                          Case{"vulkan-sim-init-hang", "the device probe child did not finish within 1500 ms"}}) {
        SCOPED_TRACE(c.variant);
        fs::remove_all(dir_ / "home");
        use_pack(c.variant, BackendVendor::Vulkan);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"import", "vulkan", import_folder().string()}, {"activate", "vulkan"}}) {
            PluginRun refused = plugin(args, true);
            expect_plugin_failure(refused, "unsupported_device", "device_discovery_failed");
            EXPECT_NE(text_at(refused.last(), "message").find(c.says), std::string::npos) << text_at(refused.last(), "message");
        }
        EXPECT_FALSE(fs::exists(backend::backend_activation_state_path(pack_->home)));
    }
}

// The qualification child of `controller`, once it has started: a child whose command line names
// the qualification mode. 0 when none appeared before `limit`.
pid_t qualification_child_of(pid_t controller, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string stat = vestral::testing::read_bytes(it->path() / "stat");
            const auto after_name = stat.rfind(") ");
            if (after_name == std::string::npos) continue;
            // "pid (name) state ppid ..."
            std::istringstream fields(stat.substr(after_name + 2));
            char state = 0;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent != controller) continue;
            if (vestral::testing::read_bytes(it->path() / "cmdline").find("__vestral-backend-qualification") != std::string::npos) {
                return static_cast<pid_t>(std::stol(it->path().filename().string()));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Neither running nor stopped: gone, or a zombie waiting for its new parent.
bool process_ended(pid_t pid) {
    const std::string stat = vestral::testing::read_bytes(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto after_name = stat.rfind(") ");
    return after_name == std::string::npos || stat.substr(after_name + 2, 1) == "Z";
}

// Starts a controller qualifying a pack on a hanging device, sends SIGKILL to the controller, or
// to its whole group, and tells whether its qualification child ended after that.
::testing::AssertionResult ReleaseAccelerator::killing_ends_the_qualification_child(bool whole_group) {
    ScopedEnv limit("VESTRAL_TEST_QUALIFICATION_LIMIT_MS", "600000");
    use_pack("vulkan-sim-hang", BackendVendor::Vulkan);
    Child controller =
        start_test_kernel_group(plugin_args({"prepare-provider", "vulkan"}), pack_->home.string(), (dir_ / "plugin.err").string());
    const pid_t qualifying = qualification_child_of(controller.pid, std::chrono::seconds(60));
    ::kill(whole_group ? -controller.pid : controller.pid, SIGKILL);
    wait_exit(controller.pid);
    ::close(controller.out);
    if (qualifying == 0) {
        return ::testing::AssertionFailure() << "no qualification child: " << vestral::testing::read_bytes(dir_ / "plugin.err");
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!process_ended(qualifying) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (process_ended(qualifying)) return ::testing::AssertionSuccess();
    ::kill(qualifying, SIGKILL);  // leave nothing running behind the test
    return ::testing::AssertionFailure() << "the qualification child outlived its controller";
}

// The desktop cancels a download by ending the controller's process group: a qualification
// child still computing on a hanging device goes with it instead of running on alone.
TEST_F(ReleaseAccelerator, EndingTheControllersGroupEndsItsQualificationChild) {
    EXPECT_TRUE(killing_ends_the_qualification_child(true));
}

// A controller killed on its own leaves no qualification child behind, with no one to end it at
// its limit.
TEST_F(ReleaseAccelerator, KillingTheControllerAloneEndsItsQualificationChild) {
    EXPECT_TRUE(killing_ends_the_qualification_child(false));
}

// What the probe refuses, each after the pack's files were taken into the store.
TEST_F(ReleaseAccelerator, AnImageWithoutAUsableDeviceOrTooOldADriverIsRefused) {
    struct Case {
        std::string variant;
        std::optional<std::string> min_driver;
        std::string code;
        std::string says;
    };
    for (const Case& c : {Case{"vulkan-sim-nodevice", std::nullopt, "device_discovery_failed", "offers no device"},
                          Case{"vulkan-sim-empty", std::nullopt, "device_discovery_failed", "live device discovery (vulkan)"},
                          Case{"vulkan-sim", "1.4", "no_signed_pack",
                               "the live driver 1.3.250 is older than the minimum 1.4 that backend pack 'vulkan-sim' needs"}}) {
        SCOPED_TRACE(c.variant);
        fs::remove_all(dir_ / "home");
        use_pack(c.variant, BackendVendor::Vulkan);
        pack_->entry().min_driver_api = c.min_driver;
        write_catalog();
        PluginRun run = plugin({"import", "vulkan", import_folder().string()});
        expect_plugin_failure(run, "unsupported_device", c.code);
        EXPECT_NE(text_at(run.last(), "message").find(c.says), std::string::npos) << text_at(run.last(), "message");
        expect_plugin_failure(plugin({"activate", "vulkan"}), "unsupported_device", c.code);
    }
}

}  // namespace
}  // namespace vestral::kernel
