// The kernel's backend plugin mode as the desktop runs it: the tests' kernel in a home whose signed
// catalog names the simulated Vulkan pack (its plugin and a data archive), the files served over
// loopback HTTPS, on the live device the test names.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "backend/backend_digests.h"
#include "backend/build_host_abi.h"
#include "backend/install_tree.h"
#include "backend/qualification.h"
#include "backend_plugin/pack_install.h"
#include "backend_plugin/qualification_home.h"
#include "backend_plugin/qualification_start.h"
#include "backend_pack_home.h"
#include "common/lock_file.h"
#include "common/sha256.h"
#include "curl_exchange.h"
#include "json/reader.h"
#include "kernel_process.h"
#include "plugin_run.h"
#include "small_disk.h"
#include "local_https_server.h"
#include "test_pki.h"
#include "test_support.h"
#include "zip_writer.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;
using namespace vestral::kernel::testing;
using backend::BackendActivationState;
using catalog::BackendFileRole;
using vestral::testing::ScopedEnv;
using vestral::testing::TempDir;

// The catalog's file name, its URL, the server's route and the file in the import folder are all
// built from this one name, so they stay in step.
const std::string kArchiveName = "runtime-share.zip";
// The contents are 23 and 3000 bytes long, and the prepare test adds these two numbers by hand for
// protected_bytes. A change of length here needs the same change there.
const std::vector<ZipEntry> kShareEntries{{"readme.txt", "simulated runtime data\n"},
                                          {"tables/a.bin", std::string(3000, '\x07')}};

// The archive as the second file of the pack, extracted into "share".
catalog::CatalogBackendFile archive_file(const std::string& bytes, const std::vector<ZipEntry>& entries) {
    // The tree lists each entry as it will lie in the pack folder, with the share/ prefix, the
    // digest of its content and its unpacked size. The catalog thus carries two digests: one of
    // the zip's own bytes and one of the tree it unpacks to.
    std::vector<catalog::InstalledBackendMaterializedFile> tree;
    for (const auto& e : entries) tree.push_back({"share/" + e.name, sha256_hex(e.content), e.content.size()});
    return {.filename = kArchiveName,
            .url = "https://example.org/" + kArchiveName,
            .sha256 = sha256_hex(bytes),
            .size_bytes = bytes.size(),
            .role = BackendFileRole::Archive,
            .extract_subdir = "share",
            .extracted_tree_sha256 = backend::backend_tree_digest(tree)};
}

// Gives each test its own home, signed catalog and HTTPS server. A test usually changes
// pack_.entry(), writes the catalog again and runs a verb in a kernel process of its own, then
// judges the records it printed and the files it left. A change to the entry reaches that process
// only through write_catalog.
class BackendPlugin : public ::testing::Test {
protected:
    // The certificates are made once for the whole suite. They are issued for example.org, the
    // host in the catalog's URLs, so the name the kernel asks for matches although the connection
    // goes to loopback.
    static void SetUpTestSuite() {
        shared_ = new Shared();
        shared_->pki = vestral::testing::make_test_pki(shared_->dir.path(), {"example.org"});
    }
    static void TearDownTestSuite() { delete shared_; }

    // The steps depend on each other: the archive's bytes are needed for its catalog entry, the
    // entry must be added before the catalog is written, and the server must run before its port
    // can be read.
    void SetUp() override {
        plugin_bytes_ = vestral::testing::read_bytes(pack_.plugin_source);
        archive_bytes_ = zip_bytes(dir_ / "share.zip", kShareEntries);
        pack_.entry().files.push_back(archive_file(archive_bytes_, kShareEntries));
        pack_.write_catalog();
        server_ = std::make_unique<vestral::testing::LocalHttpsServer>(shared_->pki.server_cert, shared_->pki.server_key);
        serve_plugin({{.body = plugin_bytes_}});
        server_->route("/" + kArchiveName, {{.body = archive_bytes_}});
        const std::string origin = server_->origin();
        connect_to_.emplace("VESTRAL_TEST_PULL_CONNECT_TO", "example.org:443:127.0.0.1:" + origin.substr(origin.rfind(':') + 1));
    }

    // Tests call this again after SetUp to change what the plugin's primary location answers, such
    // as an error or a slow body.
    void serve_plugin(std::vector<vestral::testing::CannedResponse> responses) {
        server_->route("/libggml-vulkan-sim.so", std::move(responses));
    }

    // Runs one verb to its end in a new kernel process and gathers its records, exit code and
    // error output. The error file is removed first, so messages from an earlier run in the same
    // test are not taken for this one's.
    PluginRun plugin(std::vector<std::string> args) {
        const fs::path errors = dir_ / "plugin.err";
        fs::remove(errors);
        return finish_plugin_run(start_test_kernel(plugin_args(std::move(args)), pack_.home.string(), errors.string()),
                                 errors.string());
    }

    void expect_failure(const PluginRun& run, std::string_view failure_class, std::string_view code) {
        expect_plugin_failure(run, failure_class, code);
    }

    // Worked out from the entry as it stands at the call, so it follows a test that has changed
    // pack_.entry().
    fs::path pack_dir() { return *backend::backend_pack_directory(pack_.home / "backends", pack_.entry()); }
    // Checks the installed files from the test's own process, which does not depend on what the
    // verb reported about them.
    bool pack_verifies() {
        return backend::load_installed_backend(pack_dir(), pack_.entry(), backend::PackVerification::Full).has_value();
    }
    // A store without a staging folder counts as empty, so a verb refused before it staged
    // anything passes too.
    bool staging_empty() const {
        const fs::path staging = pack_.home / "backends" / ".staging";
        return !fs::exists(staging) || fs::is_empty(staging);
    }

    // Bytes a download has staged: the pack's files while they arrive, under .partial.
    uint64_t staged_bytes() const {
        // Before a download begins the folder may be missing. The error code overloads then end
        // the walk at once and the sum is 0, with no exception. Only names ending in .so are
        // counted, so the lock file and the archive add nothing.
        uint64_t bytes = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(pack_.home / "backends" / ".partial", ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->is_regular_file(ec) && it->path().extension() == ".so") bytes += it->file_size(ec);
        }
        return bytes;
    }

    // A folder a cut-short download left under .partial, with the plugin file in it.
    struct PartialFolder {
        // Either a pack's artifact fingerprint or 64 equal letters, a name that no pack in the
        // catalog has.
        std::string name;
        bool held;   // by another run
        bool stays;  // after the step under test
    };
    // Stages each folder; the locks returned hold the held ones for as long as they are kept.
    std::vector<ExclusiveFileLock> stage_partial_folders(const std::vector<PartialFolder>& folders) const {
        const fs::path root = pack_.home / "backends" / ".partial";
        std::vector<ExclusiveFileLock> holds;
        for (const PartialFolder& f : folders) {
            fs::create_directories(root / f.name);
            vestral::testing::write_bytes(root / f.name / "libggml-vulkan-sim.so", plugin_bytes_);
            // The lock is the .lock file inside the folder, the one the sweep respects. If it
            // cannot be taken, value() throws and the test fails, so it never goes on with a
            // folder that is not held.
            if (f.held) holds.push_back(ExclusiveFileLock::try_acquire(root / f.name / ".lock").value());
        }
        return holds;
    }
    void expect_partial_folders_left(const std::vector<PartialFolder>& folders) const {
        const fs::path root = pack_.home / "backends" / ".partial";
        // Looks for the staged plugin and not for the folder, so a folder that was kept but
        // emptied counts as gone.
        for (const PartialFolder& f : folders) EXPECT_EQ(fs::exists(root / f.name / "libggml-vulkan-sim.so"), f.stays) << f.name;
    }

    // A failed ASSERT returns only from this helper. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test itself stops too and does not go on without an
    // installed pack.
    void prepare() {
        PluginRun run = plugin({"prepare-provider", "vulkan"});
        ASSERT_EQ(run.exit_code, 0) << run.errors;
    }

    // The pack the live device selects in the home, as a verb of this process loads it.
    std::expected<backend_plugin::HomeSelection, backend_plugin::PluginFailure> select_here() {
        // Here the home, the trust and the device are passed as settings, where a kernel process
        // gets its device and key from the environment. Selecting in this process lets a test
        // change files between the selection and its use, which a verb run as a whole gives no
        // chance to do.
        const backend_plugin::PluginSettings settings{
            .home = pack_.home,
            .trust = pack_.trust(),
            .live_device = backend_plugin::LiveDevice{.device_target = std::string(vestral::testing::kSimulatedVulkanTarget),
                                                      .driver_version = std::string(vestral::testing::kSimulatedDriver)}};
        return backend_plugin::select_in_home(settings, backend::BackendVendor::Vulkan);
    }

    // The import folder: the pack's signed files under their catalog names.
    fs::path import_folder(const std::string& plugin, const std::string& archive) {
        // The folder is the same at each call and is emptied first, so nothing of an earlier
        // import remains. A path returned earlier therefore shows the files of the latest call.
        const fs::path folder = dir_ / "import";
        fs::remove_all(folder);
        fs::create_directories(folder);
        vestral::testing::write_bytes(folder / "libggml-vulkan-sim.so", plugin);
        vestral::testing::write_bytes(folder / kArchiveName, archive);
        return folder;
    }

    // The certificate files lie in dir, so the two are kept together and last as long as the
    // suite.
    struct Shared {
        TempDir dir;
        vestral::testing::TestPki pki;
    };
    // Set by SetUpTestSuite, which GoogleTest runs before it constructs the first fixture. The ca_
    // member relies on that, since its initialiser reads through this pointer.
    static inline Shared* shared_ = nullptr;

    // The order of these members matters. pack_ puts its home in dir_, and key_ reads the public
    // key out of pack_, so each must come after what it uses. Destruction runs the other way, and
    // dir_ goes last.
    TempDir dir_;
    vestral::testing::BackendPackHome pack_{dir_ / "home"};
    std::string plugin_bytes_;
    std::string archive_bytes_;
    std::unique_ptr<vestral::testing::LocalHttpsServer> server_;
    // The kernel processes a test starts read these four variables. A test can override one for a
    // while with a ScopedEnv of its own, as the test of another driver does.
    ScopedEnv key_{"VESTRAL_TEST_CATALOG_PUBLIC_KEY", pack_.key.public_key_hex()};
    ScopedEnv ca_{"VESTRAL_TEST_PULL_CA", shared_->pki.ca_pem.string()};
    ScopedEnv target_{"VESTRAL_TEST_LIVE_DEVICE_TARGET", std::string(vestral::testing::kSimulatedVulkanTarget)};
    ScopedEnv driver_{"VESTRAL_TEST_LIVE_DRIVER_VERSION", std::string(vestral::testing::kSimulatedDriver)};
    // Empty until SetUp fills it, since the server's port is not known while the fixture is
    // constructed.
    std::optional<ScopedEnv> connect_to_;
};

TEST_F(BackendPlugin, StatusNamesTheBuildHostAbiAndTheActivatedPack) {
    // With no activation written, status still succeeds, and its record has no "activated" member
    // at all rather than an empty one.
    PluginRun bare = plugin({"status"});
    ASSERT_EQ(bare.exit_code, 0) << bare.errors;
    ASSERT_EQ(bare.records.size(), 1u);
    EXPECT_EQ(text_at(bare.last(), "host_mode"), "neutral_dynamic");
    ASSERT_NE(bare.last().find("host_abi"), nullptr);
    // The expected fingerprint is computed in the test program, so this holds only while the test
    // program and the kernel it starts arrive at the same host identity.
    EXPECT_EQ(text_at(*bare.last().find("host_abi"), "fingerprint"), backend::build_host_abi_identity().fingerprint);
    EXPECT_EQ(bare.last().find("activated"), nullptr);

    // The activation is written straight to the home and no verb installs the pack, so status is
    // seen to report the recorded activation.
    pack_.write_activation(pack_.activation_of(pack_.entry()));
    PluginRun active = plugin({"status"});
    ASSERT_EQ(active.exit_code, 0) << active.errors;
    const json::Value* activated = active.last().find("activated");
    ASSERT_NE(activated, nullptr);
    EXPECT_EQ(text_at(*activated, "backend_id"), "vulkan");
    EXPECT_EQ(text_at(*activated, "pack_id"), "vulkan-sim");
    EXPECT_EQ(text_at(*activated, "artifact_fingerprint"), backend::backend_artifact_fingerprint(pack_.entry()));
    EXPECT_EQ(text_at(*activated, "device_target"), vestral::testing::kSimulatedVulkanTarget);
}

// The sizes the desktop shows before a download: what is still to fetch drops to nothing once installed.
void expect_description(const PluginRun& run, uint64_t plugin_bytes, uint64_t vendor_bytes, bool installed) {
    // Stops before the record is read, since the last record of a failed run is not a description.
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    const json::Value& d = run.last();
    EXPECT_EQ(text_at(d, "vendor"), "vulkan");
    EXPECT_EQ(text_at(d, "host_abi_fingerprint"), backend::build_host_abi_identity().fingerprint);
    EXPECT_EQ(number_at(d, "target_pack_count"), 1u);
    EXPECT_EQ(number_at(d, "catalog_activated_pack_count"), 1u);
    EXPECT_EQ(number_at(d, "plugin_size_bytes"), plugin_bytes);
    EXPECT_EQ(number_at(d, "vendor_size_bytes"), vendor_bytes);
    EXPECT_EQ(number_at(d, "size_bytes"), plugin_bytes + vendor_bytes);
    EXPECT_EQ(number_at(d, "required_plugin_download_size_bytes"), installed ? 0 : plugin_bytes);
    EXPECT_EQ(number_at(d, "required_download_size_bytes"), installed ? 0 : plugin_bytes + vendor_bytes);
}

TEST_F(BackendPlugin, PrepareInstallsAPackThatFullVerificationAcceptsWithProgress) {
    expect_description(plugin({"describe-provider", "vulkan"}), plugin_bytes_.size(), archive_bytes_.size(), false);
    PluginRun run = plugin({"prepare-provider", "vulkan"});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    // A download reports its progress many times, but the list names each stage once. The order
    // shows that verification follows the download and that "prepared" comes last.
    EXPECT_EQ(run.events(),
              (std::vector<std::string>{"download_started", "downloading", "verifying", "installed_bytes", "prepared"}));
    const uint64_t total = plugin_bytes_.size() + archive_bytes_.size();
    // Totals count the files as they are downloaded, so the archive enters with the size of the
    // zip and not of what it unpacks to.
    EXPECT_EQ(number_at(run.records.front(), "bytes_total"), total);
    // The last three records are "verifying", "installed_bytes" and "prepared", so the fourth from
    // the end is the final "downloading" record. Its bytes_done must have reached the total.
    EXPECT_EQ(number_at(run.records[run.records.size() - 4], "bytes_done"), total);
    const json::Value& prepared = run.last();
    EXPECT_EQ(text_at(prepared, "backend_id"), "vulkan");
    EXPECT_EQ(text_at(prepared, "host_abi_fingerprint"), backend::build_host_abi_identity().fingerprint);
    EXPECT_EQ(text_at(prepared, "artifact_fingerprint"), backend::backend_artifact_fingerprint(pack_.entry()));
    EXPECT_EQ(text_at(prepared, "device_target"), vestral::testing::kSimulatedVulkanTarget);
    // 23 and 3000 are the unpacked sizes of readme.txt and tables/a.bin. Once installed, the pack
    // is measured by the files the archive gave, and the zip's own size plays no part.
    EXPECT_EQ(number_at(prepared, "protected_bytes"), plugin_bytes_.size() + 23 + 3000);
    EXPECT_GT(number_at(prepared, "size_bytes"), number_at(prepared, "protected_bytes"));
    EXPECT_TRUE(pack_verifies());
    EXPECT_TRUE(fs::is_regular_file(pack_dir() / "share" / "tables" / "a.bin"));
    EXPECT_TRUE(staging_empty());
    expect_description(plugin({"describe-provider", "vulkan"}), plugin_bytes_.size(), archive_bytes_.size(), true);
    PluginRun listed = plugin({"list"});
    ASSERT_EQ(listed.exit_code, 0) << listed.errors;
    const json::Value::Array* packs = listed.last().find("packs")->as_array();
    ASSERT_EQ(packs->size(), 1u);
    EXPECT_EQ(text_at(packs->front(), "backend_id"), "vulkan");
    EXPECT_EQ(number_at(packs->front(), "protected_bytes"), number_at(prepared, "protected_bytes"));

    // The server keeps the requests of the first run, so the second is judged by the count not
    // growing: an installed pack is used again without asking for anything.
    const size_t downloads = server_->requests().size();
    PluginRun again = plugin({"prepare-provider", "vulkan"});
    ASSERT_EQ(again.exit_code, 0) << again.errors;
    EXPECT_EQ(again.events(), (std::vector<std::string>{"using_installed", "prepared"}));
    EXPECT_EQ(server_->requests().size(), downloads);
}

// The store is scanned at <vendor>/<version>/<fingerprint>: a version that is not one plain folder
// name would put the pack where no scan finds it, so it is refused before anything is fetched.
TEST_F(BackendPlugin, AVersionThatIsNotOneFolderNameIsRefused) {
    // "." would name the vendor's own folder and "1.0/beta" would add a level to the path. The
    // backslash is an ordinary character in a POSIX file name, and is refused all the same.
    for (const std::string version : {".", "1.0/beta", "1.0\\beta"}) {
        pack_.entry().version = version;
        pack_.write_catalog();
        PluginRun run = plugin({"prepare-provider", "vulkan"});
        expect_failure(run, "verification", "no_signed_pack");
        EXPECT_EQ(text_at(run.last(), "message"),
                  "Invalid catalog pull target 'backend.version': '" + version + "' is not one plain folder name");
        EXPECT_FALSE(fs::exists(pack_.home / "backends" / "vulkan")) << version;
    }
    // Checked once after the loop, and it covers all three versions: none of the runs sent a
    // request.
    EXPECT_TRUE(server_->requests().empty());
}

// A plugin whose primary location answers an error comes from the catalog's mirror of it.
TEST_F(BackendPlugin, PrepareFallsBackToTheFilesMirror) {
    // front() is the plugin and back() the archive, because SetUp appends the archive to an entry
    // that already holds the plugin. Other tests rely on the same order.
    pack_.entry().files.front().mirrors = {{"github", "https://example.org/mirror/libggml-vulkan-sim.so"}};
    pack_.write_catalog();
    // The primary location now fails, so a pack that verifies must have got its plugin from the
    // mirror. The request list confirms that the mirror was asked.
    serve_plugin({{.status = 404, .body = "no"}});
    server_->route("/mirror/libggml-vulkan-sim.so", {{.body = plugin_bytes_}});
    PluginRun run = plugin({"prepare-provider", "vulkan"});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_TRUE(pack_verifies());
    const auto asked = server_->requests();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "/mirror/libggml-vulkan-sim.so"), asked.end());
}

// The download source names model hosts: pinned to the Hugging Face mirror (the Chinese front
// end's choice), a pack file still comes from its own URL, or from a mirror of that source first.
TEST_F(BackendPlugin, APinnedDownloadSourceOrdersButNeverRemovesThePacksLocations) {
    vestral::testing::write_bytes(pack_.home / "config.json", R"({"download_source":{"mode":"pinned","source":"hf-mirror"}})");
    server_->route("/hfm/libggml-vulkan-sim.so", {{.body = plugin_bytes_}});
    struct Case {
        std::string name;
        std::vector<catalog::CatalogMirror> mirrors;
        std::string asked;
    };
    // The second case lists the pinned source after another mirror, so taking simply the first
    // mirror would ask /gh/ and fail. The pinned one must come before both that mirror and the
    // primary URL.
    for (const Case& c : {Case{"no mirror of that source", {}, "/libggml-vulkan-sim.so"},
                          Case{"a mirror of that source",
                               {{"github", "https://example.org/gh/libggml-vulkan-sim.so"},
                                {"hf-mirror", "https://example.org/hfm/libggml-vulkan-sim.so"}},
                               "/hfm/libggml-vulkan-sim.so"}}) {
        SCOPED_TRACE(c.name);
        // A pack or a staged file left by the first case could be used again, and the second would
        // then send no request to judge.
        fs::remove_all(pack_.home / "backends");
        pack_.entry().files.front().mirrors = c.mirrors;
        pack_.write_catalog();
        // The server's list runs on through both cases, so only requests from this index onward
        // belong to this run.
        const size_t before = server_->requests().size();
        PluginRun run = plugin({"prepare-provider", "vulkan"});
        ASSERT_EQ(run.exit_code, 0) << run.errors;
        EXPECT_TRUE(pack_verifies());
        const auto asked = server_->requests();
        std::vector<std::string> plugin_requests;
        for (size_t i = before; i < asked.size(); ++i) {
            if (asked[i].ends_with("libggml-vulkan-sim.so")) plugin_requests.push_back(asked[i]);
        }
        // The filter matches the file name at the end of a path, so a try at any of the plugin's
        // locations is caught. One element means the expected location was asked first and
        // sufficed.
        EXPECT_EQ(plugin_requests, std::vector<std::string>{c.asked});
    }
}

TEST_F(BackendPlugin, ActivateWritesAnActivationStateTheBootLoads) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    PluginRun run = plugin({"activate", "vulkan"});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(text_at(run.last(), "event"), "activated");
    EXPECT_EQ(text_at(run.last(), "backend_id"), "vulkan");
    EXPECT_EQ(text_at(run.last(), "driver_version"), vestral::testing::kSimulatedDriver);
    EXPECT_EQ(text_at(run.last(), "artifact_fingerprint"), backend::backend_artifact_fingerprint(pack_.entry()));

    // Starting the kernel in the same home shows that the boot accepts the state the verb wrote,
    // which the verb's own record cannot show.
    ServingKernel kernel = serve_test_kernel({"--no-model"}, pack_.home.string(), (dir_ / "kernel.log").string());
    ASSERT_NE(kernel.port, 0);
    Http reply = curl(kernel.port, {}, "/v1/devices");
    // Stopped before the reply is checked, so a failed check does not leave the kernel running.
    stop(kernel.child);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json::Value devices = reply.json();
    EXPECT_EQ(text_at(devices.find("devices")->as_array()->front(), "provider"), "vulkan")
        << vestral::testing::read_bytes(dir_ / "kernel.log");
}

// A pack changed since its install is refused as the boot would refuse it, before a qualification
// child runs on (a copy of) its files; once mended, the same activation qualifies and succeeds.
TEST_F(BackendPlugin, ActivationRefusesADamagedPackBeforeQualifyingIt) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    const std::string scope = backend_plugin::qualification_scope_of(pack_.entry());
    const fs::path outcome = fs::path(*backend::qualification_record_path(pack_.home, scope)).replace_extension("outcome.json");
    // The outcome file lies beside the scope's qualification record and is left by a qualification
    // child that ran. prepare has already run one, so the file must exist here, and its later
    // absence then has a meaning.
    ASSERT_TRUE(fs::exists(outcome));
    const fs::path plugin_file = pack_dir() / "libggml-vulkan-sim.so";
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    vestral::testing::write_bytes(outside / "private.txt", "not the pack's\n");
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::function<void()> mend;
    };
    // The extra byte changes the plugin's size and digest. The link leaves every named file intact
    // and only adds something that leads out of the pack. Each mend must restore the pack fully,
    // since the next case and the final activation start from it.
    const Case cases[] = {
        {"a changed plugin", [&] { vestral::testing::write_bytes(plugin_file, plugin_bytes_ + "x"); },
         [&] { vestral::testing::write_bytes(plugin_file, plugin_bytes_); }},
        {"a link out of the pack", [&] { fs::create_directory_symlink(outside, pack_dir() / "share" / "outside"); },
         [&] { fs::remove(pack_dir() / "share" / "outside"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the earlier outcome gone, one found after the run can only come from a child this
        // activation started.
        fs::remove(outcome);
        c.damage();
        PluginRun run = plugin({"activate", "vulkan"});
        expect_failure(run, "verification", "pack_not_installed");
        EXPECT_FALSE(fs::exists(outcome)) << "a qualification child ran on the damaged pack";
        EXPECT_FALSE(fs::exists(backend::backend_activation_state_path(pack_.home)));
        c.mend();
    }
    PluginRun mended = plugin({"activate", "vulkan"});
    ASSERT_EQ(mended.exit_code, 0) << mended.errors;
    EXPECT_TRUE(fs::exists(outcome));
}

// A kernel started with the children's end ignored (as some launchers leave it) cannot learn how
// its qualification child ended: that is a failed qualification, not a pass.
TEST_F(BackendPlugin, AQualificationWhoseChildsEndIsUnknownFails) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    const std::string scope = backend_plugin::qualification_scope_of(pack_.entry());
    // Takes away the outcome prepare left, so the activation cannot pass on it. That remove
    // returns true also shows that there was one.
    ASSERT_TRUE(fs::remove(fs::path(*backend::qualification_record_path(pack_.home, scope)).replace_extension("outcome.json")));
    const fs::path errors = dir_ / "plugin.err";
    fs::remove(errors);
    // env starts the kernel with SIGCHLD ignored, and an ignored signal stays ignored across exec.
    // On POSIX systems the children of such a process leave no status behind, so waiting for one
    // ends in ECHILD, the "No child processes" in the message below.
    std::vector<std::string> argv{"env", "--ignore-signal=CHLD", test_kernel_executable()};
    for (auto& a : plugin_args({"activate", "vulkan"})) argv.push_back(std::move(a));
    PluginRun run = finish_plugin_run(start_program(std::move(argv), pack_.home.string(), errors.string()), errors.string());
    expect_failure(run, "qualification", "qualification_failed");
    EXPECT_NE(text_at(run.last(), "message").find("could not wait for the qualification child: No child processes"),
              std::string::npos)
        << text_at(run.last(), "message");
    EXPECT_FALSE(fs::exists(backend::backend_activation_state_path(pack_.home)));
}

// A catalog file swapped in after the verb's verified load never reaches a qualification: the
// record and the child's home hold the bytes that were verified.
TEST_F(BackendPlugin, QualificationKeepsToTheCatalogTheVerbVerified) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    const fs::path cached = pack_.home / "catalog.json";
    const std::string verified = vestral::testing::read_bytes(cached);
    const std::string scope = backend_plugin::qualification_scope_of(pack_.entry());
    const fs::path child = dir_ / "child";
    struct Case {
        std::string name;
        std::function<void()> swap;
    };
    // The two swaps would show a second read of the file in different ways: the other file would
    // give wrong bytes, while opening the FIFO for reading would block until a writer came.
    const Case cases[] = {
        {"another file", [&] { vestral::testing::write_bytes(cached, "{\"not\": \"the verified catalog\"}"); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(cached.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order is what is tested. The selection reads the verified catalog, then the file is
        // swapped, and from there on the qualification may use only what the selection holds.
        auto selected = select_here();
        ASSERT_TRUE(selected) << selected.error().message;
        // mkfifo fails if the name is taken, so the cached file has to go first.
        fs::remove(cached);
        c.swap();
        ASSERT_EQ(backend_plugin::prepare_qualification(pack_.home, selected->catalog, selected->pack), scope);
        fs::remove_all(child);
        auto url = backend_plugin::build_child_home(child, selected->catalog, selected->pack, scope);
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(*url, pack_.trust().default_catalog_url());
        EXPECT_EQ(sha256_hex(vestral::testing::read_bytes(child / "catalog.json")), sha256_hex(verified));
        // A record is expected both in the user's home and in the child's, and each must carry the
        // digest of the verified bytes.
        for (const fs::path& home : {pack_.home, child}) {
            auto record = backend::read_qualification_pack(home, scope);
            // Reading can fail, or succeed and find no record, so both levels are tested and the
            // message tells the two apart.
            ASSERT_TRUE(record && *record) << home << ": " << (record ? "missing" : record.error().to_string());
            EXPECT_EQ((*record)->catalog_sha256, sha256_hex(verified)) << home;
        }
        // The next case selects from this file again, so it needs the verified bytes back. The
        // FIFO must be removed and not written over, because opening it for writing would wait for
        // a reader.
        fs::remove(cached);
        vestral::testing::write_bytes(cached, verified);
    }
}

// The qualification child's copy of the pack holds the pack's record and only the files it names,
// each a regular file as recorded: a link, a FIFO or a grown file refuses the copy, and files the
// record does not name stay behind.
TEST_F(BackendPlugin, TheQualificationCopyTakesOnlyTheFilesThePacksRecordNames) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    const fs::path pristine = dir_ / "pristine";
    // The cases damage the installed pack in ways that are hard to undo one by one, so each
    // restores it whole from this copy.
    fs::copy(pack_dir(), pristine, fs::copy_options::recursive);
    const fs::path outside = dir_ / "outside";
    const std::string scope = backend_plugin::qualification_scope_of(pack_.entry());
    const fs::path child = dir_ / "child";
    const fs::path child_pack = *backend::backend_pack_directory(child / "backends", pack_.entry());
    // backend.json is the pack's own record. The archive is absent from the set, and the two files
    // it unpacked to stand in its place.
    const std::set<std::string> named{"backend.json", "libggml-vulkan-sim.so", "share/readme.txt", "share/tables/a.bin"};
    struct Case {
        std::string name;
        std::function<void()> change;
        std::string refused;  // the file that must not reach the copy; empty when the copy succeeds
    };
    const Case cases[] = {
        {"a named folder swapped for a link out of the pack",
         [&] {
             // The folder is moved out and linked back, so a.bin can still be read under its old
             // path with the recorded size and digest. Only the link on the way to it gives a
             // reason to refuse, and a check of the contents alone would pass it.
             fs::create_directories(outside);
             fs::rename(pack_dir() / "share" / "tables", outside / "tables");
             fs::create_directory_symlink(outside / "tables", pack_dir() / "share" / "tables");
         },
         "share/tables/a.bin"},
        {"a named file swapped for a FIFO",
         [&] {
             // A FIFO put under a recorded name must be told by its file type, since a plain open
             // for reading would wait for a writer that never comes.
             fs::remove(pack_dir() / "share" / "readme.txt");
             ASSERT_EQ(::mkfifo((pack_dir() / "share" / "readme.txt").c_str(), 0600), 0);
         },
         "share/readme.txt"},
        {"a named file grown past its record",
         [&] { vestral::testing::write_bytes(pack_dir() / "share" / "readme.txt", std::string(1 << 20, 'x')); },
         "share/readme.txt"},
        {"a large file and a FIFO the record does not name",
         [&] {
             // Neither name is in the record, so the copy must succeed without them. Copying the
             // folder as a whole would bring along 4 MiB (4 << 20 bytes) or hang on the pipe.
             vestral::testing::write_bytes(pack_dir() / "share" / "extra.bin", std::string(4 << 20, 'x'));
             ASSERT_EQ(::mkfifo((pack_dir() / "share" / "pipe").c_str(), 0600), 0);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link itself and not what it points to, so the moved tables folder
        // in outside needs a removal of its own. Both must be gone before the pristine files are
        // copied back.
        fs::remove_all(pack_dir());
        fs::remove_all(outside);
        fs::copy(pristine, pack_dir(), fs::copy_options::recursive);
        c.change();
        // The selection is made after the damage and must still succeed, so the refusal expected
        // below comes from build_child_home.
        auto selected = select_here();
        ASSERT_TRUE(selected) << selected.error().message;
        fs::remove_all(child);
        auto url = backend_plugin::build_child_home(child, selected->catalog, selected->pack, scope);
        std::set<std::string> copied;
        std::error_code ec;
        // The walk does not enter linked folders, and if the child's pack folder was never made it
        // ends at once with an empty set. Paths are taken relative to the pack so that they
        // compare with the record's names.
        for (fs::recursive_directory_iterator it(child_pack, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_directory()) copied.insert(fs::relative(it->path(), child_pack).generic_string());
        }
        if (c.refused.empty()) {
            EXPECT_TRUE(url) << url.error().message;
            EXPECT_EQ(copied, named);
            continue;
        }
        EXPECT_FALSE(copied.contains(c.refused));
        EXPECT_FALSE(url) << "copied " << copied.size() << " files";
        // A copy that wrongly succeeded has been reported by the line above, and it has no error
        // to look into. Going on to the next case keeps the others tested.
        if (url) continue;
        EXPECT_EQ(url.error().failure_class, "verification");
        EXPECT_EQ(url.error().code, "pack_not_installed") << url.error().message;
        EXPECT_TRUE(url.error().message.starts_with("compatible backend pack is not installed or failed verification: "))
            << url.error().message;
    }
}

TEST_F(BackendPlugin, ActivationOffTheQualifiedDeviceRequiresQualification) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    struct Case {
        std::string name;
        std::string driver;
        BackendActivationState state;
        std::string says;
    };
    // Each case changes one thing: the first the live driver under an activated entry, the second
    // the catalog's state on the qualified driver. Either alone must be enough to stop the
    // activation.
    for (const Case& c : {Case{"another driver", "1.3.251", BackendActivationState::Activated,
                               "live target/driver do not match the signed qualification bindings"},
                          Case{"a pack the catalog only qualified", std::string(vestral::testing::kSimulatedDriver),
                               BackendActivationState::Qualified, "is qualified in the signed catalog"}}) {
        SCOPED_TRACE(c.name);
        auto& activation = pack_.entry().activation;
        activation.state = c.state;
        // A qualified entry carries the bindings of its qualification, not yet its correctness evidence.
        if (c.state == BackendActivationState::Qualified) {
            activation.correctness_matrix_sha256.reset();
            activation.correctness_receipts_sha256.reset();
        }
        // The pack prepared earlier still matches the rewritten entry, which shows in the failure
        // being qualification_required and not pack_not_installed.
        pack_.write_catalog();
        // Overrides the fixture's driver for this pass only.
        ScopedEnv driver("VESTRAL_TEST_LIVE_DRIVER_VERSION", c.driver);
        PluginRun run = plugin({"activate", "vulkan"});
        expect_failure(run, "qualification", "qualification_required");
        EXPECT_NE(text_at(run.last(), "message").find(c.says), std::string::npos) << text_at(run.last(), "message");
        EXPECT_FALSE(fs::exists(backend::backend_activation_state_path(pack_.home)));
        // What a qualification child of this pack on this device would run.
        auto record = backend::read_qualification_pack(pack_.home, text_at(run.last(), "qualification_scope"));
        // The scope was taken from the failure's own record, so whoever receives the refusal can
        // find with it what is to be qualified.
        ASSERT_TRUE(record && *record) << (record ? "missing" : record.error().to_string());
        // The record holds the live driver and not the one the catalog was qualified on: in the
        // first case that is 1.3.251.
        EXPECT_EQ((*record)->driver_version, c.driver);
        EXPECT_EQ((*record)->artifact_fingerprint, backend::backend_artifact_fingerprint(pack_.entry()));
    }
}

TEST_F(BackendPlugin, UninstallRefusesTheActivePackBeforeRemovingAnything) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_EQ(plugin({"activate", "vulkan"}).exit_code, 0);
    PluginRun refused = plugin({"uninstall", "vulkan"});
    expect_failure(refused, "pack_in_use", "pack_in_use");
    // Full verification passes only if the refusal came before any of the pack's files was removed
    // or changed.
    EXPECT_TRUE(pack_verifies());

    PluginRun deactivated = plugin({"deactivate"});
    ASSERT_EQ(deactivated.exit_code, 0) << deactivated.errors;
    // as_bool gives a null pointer for a value that is not a boolean, so the pointer is tested
    // before it is read.
    EXPECT_EQ(deactivated.last().find("removed")->as_bool() != nullptr && *deactivated.last().find("removed")->as_bool(), true);
    // The same verb that was refused above now succeeds, the only change being that no activation
    // is recorded any more.
    PluginRun removed = plugin({"uninstall", "vulkan"});
    ASSERT_EQ(removed.exit_code, 0) << removed.errors;
    EXPECT_EQ(text_at(removed.last(), "event"), "uninstalled");
    EXPECT_EQ(number_at(removed.last(), "removed_packs"), 1u);
    EXPECT_FALSE(fs::exists(pack_dir()));
}

TEST_F(BackendPlugin, ImportTakesTheSignedFilesAndRejectsAFolderWithOneModifiedFile) {
    std::string modified = plugin_bytes_;
    // Flips a single bit in the middle of the plugin. Its size stays the same, so a check of sizes
    // alone would let the file pass and only its digest gives it away.
    modified[modified.size() / 2] ^= 0x20;
    PluginRun rejected = plugin({"import", "vulkan", import_folder(modified, archive_bytes_).string()});
    expect_failure(rejected, "verification", "import_rejected");
    EXPECT_TRUE(text_at(rejected.last(), "message").starts_with("local GPU acceleration pack import rejected: "));
    EXPECT_NE(text_at(rejected.last(), "message").find("libggml-vulkan-sim.so"), std::string::npos);
    EXPECT_FALSE(fs::exists(pack_dir()));

    PluginRun imported = plugin({"import", "vulkan", import_folder(plugin_bytes_, archive_bytes_).string()});
    ASSERT_EQ(imported.exit_code, 0) << imported.errors;
    EXPECT_EQ(text_at(imported.last(), "event"), "imported");
    EXPECT_TRUE(pack_verifies());
    // Covers both imports: the files come from the folder alone, and even the rejected one was not
    // made good by a download.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(BackendPlugin, AnArchiveEntryLeavingItsFolderIsRefusedAndNothingIsWrittenOutside) {
    // From <home>/backends/.staging/<staging>/pack/share, six levels up is the test's folder.
    const fs::path outside = dir_ / "escaped.txt";
    struct Case {
        std::string name;
        ZipEntry entry;
    };
    // The absolute name points straight at the outside file. The backslash name is one plain name
    // on POSIX but a row of parent steps on Windows. The link's own name stays inside the folder,
    // and its content, which is the link's target, leads out.
    for (const Case& c : {Case{"parent steps", {"../../../../../../escaped.txt", "out"}},
                          Case{"an absolute name", {outside.string(), "out"}},
                          Case{"a backslash name", {"..\\..\\..\\..\\..\\..\\escaped.txt", "out"}},
                          Case{"a symbolic link", {"escaped.txt", "../../../../../../escaped.txt", S_IFLNK | 0777}}}) {
        SCOPED_TRACE(c.name);
        // A good entry comes first, so something may already be unpacked when the bad one is met.
        // The check for empty staging below covers that it does not remain.
        const std::vector<ZipEntry> entries{kShareEntries[0], c.entry};
        const std::string archive = zip_bytes(dir_ / "bad.zip", entries);
        // The catalog is given the digests of this very archive and its tree, so the file matches
        // what was signed and the refusal has to come from the entry itself.
        pack_.entry().files.back() = archive_file(archive, entries);
        pack_.write_catalog();
        PluginRun run = plugin({"import", "vulkan", import_folder(plugin_bytes_, archive).string()});
        expect_failure(run, "verification", "import_rejected");
        EXPECT_NE(text_at(run.last(), "message").find("refused"), std::string::npos) << text_at(run.last(), "message");
        // Looks without following links, so a dangling link left outside would be found as well.
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
        EXPECT_FALSE(fs::exists(pack_dir()));
        EXPECT_TRUE(staging_empty());
    }
}

TEST_F(BackendPlugin, ADownloadKilledMidwayLeavesNoPackFolderAndTheNextRunContinuesIt) {
    // Pieces of 256 bytes, 50 ms apart, stretch the download so that it can be cut short: 25600
    // bytes would take 100 pieces, or about 5 seconds. The ETag names the copy for the run that
    // continues it.
    serve_plugin({{.body = plugin_bytes_, .extra_headers = "ETag: \"v1\"\r\n", .piece_size = 256,
                   .piece_delay = std::chrono::milliseconds(50)}});
    // Started directly, because plugin() returns only when the verb has ended and this one is to
    // be killed while it runs.
    Child child = start_test_kernel(plugin_args({"prepare-provider", "vulkan"}), pack_.home.string());
    const std::string first = read_line(child.out);
    ASSERT_NE(first.find("\"download_started\""), std::string::npos) << first;
    // Killed once the plugin's first bytes are in its staging folder.
    for (int i = 0; i < 1000 && staged_bytes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above gives up after 1000 rounds of 10 ms, about ten seconds, so a download that
    // never starts fails here and does not hang the test.
    EXPECT_GT(staged_bytes(), 0u);
    // Meanwhile the store serves other verbs and keeps the living download's staging folder.
    PluginRun beside = plugin({"deactivate"});
    EXPECT_EQ(beside.exit_code, 0) << beside.errors;
    // With WNOHANG, waitpid returns 0 while the child still runs. Without this check the folder
    // might have been kept beside a download that was already over, which would prove nothing.
    EXPECT_EQ(::waitpid(child.pid, nullptr, WNOHANG), 0);
    EXPECT_GT(staged_bytes(), 0u);
    ::kill(child.pid, SIGKILL);
    // Once the child has been waited for it can write nothing more, so the number of staged bytes
    // read below is final.
    wait_exit(child.pid);
    ::close(child.out);
    EXPECT_FALSE(fs::exists(pack_dir()));

    // The next run continues the killed one's bytes with a range request of the same copy.
    const uint64_t staged = staged_bytes();
    ASSERT_GT(staged, 0u);
    // Some bytes must still be missing, or the range answered below would be empty.
    ASSERT_LT(staged, plugin_bytes_.size());
    // Answers with the missing part only. With 1000 of 5000 bytes staged the header reads "bytes
    // 1000-4999/5000": the last position is inclusive, hence the size less one. The ETag is the
    // first answer's, so both parts belong to one copy.
    serve_plugin({{.status = 206,
                   .body = plugin_bytes_.substr(staged),
                   .extra_headers = fmt::format("ETag: \"v1\"\r\nContent-Range: bytes {}-{}/{}\r\n", staged,
                                                plugin_bytes_.size() - 1, plugin_bytes_.size())}});
    // Heads of the killed run's requests are still in the list, so this index is where the next
    // run's first request will stand.
    const size_t before = server_->request_heads().size();
    PluginRun run = plugin({"prepare-provider", "vulkan"});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(number_at(run.records.front(), "resume_from"), staged);
    ASSERT_GT(server_->request_heads().size(), before);
    const std::string resumed = server_->request_heads()[before];
    EXPECT_NE(resumed.find(fmt::format("Range: bytes={}-", staged)), std::string::npos) << resumed;
    // If-Range carries the first answer's ETag and asks for the rest only if the copy is still the
    // same. Otherwise the server would send the whole file, and parts of two copies are not
    // joined.
    EXPECT_NE(resumed.find("If-Range: \"v1\""), std::string::npos) << resumed;
    EXPECT_TRUE(pack_verifies());
    EXPECT_TRUE(staging_empty());
    EXPECT_FALSE(fs::exists(pack_.home / "backends" / ".partial" / backend::backend_artifact_fingerprint(pack_.entry())));
}

// A file a failed run fetched whole stays staged: the next run fetches only what is missing.
TEST_F(BackendPlugin, AFileFetchedBeforeAFailedDownloadIsNotFetchedAgain) {
    // Only the archive's location fails. The plugin is served as usual, so the failed run leaves
    // it staged whole.
    server_->route("/" + kArchiveName, {{.status = 503, .body = "busy"}});
    PluginRun failed = plugin({"prepare-provider", "vulkan"});
    expect_failure(failed, "io", "download_failed");
    EXPECT_FALSE(fs::exists(pack_dir()));

    server_->route("/" + kArchiveName, {{.body = archive_bytes_}});
    const size_t before = server_->requests().size();
    PluginRun run = plugin({"prepare-provider", "vulkan"});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    // Bytes to resume from include files that are already complete, so the count equals the
    // plugin's full size although no file was cut short.
    EXPECT_EQ(number_at(run.records.front(), "resume_from"), plugin_bytes_.size());
    const auto asked = server_->requests();
    // Only requests made after the failed run are compared, and the archive must be the only one,
    // asked for once.
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end()),
              std::vector<std::string>{"/" + kArchiveName});
    EXPECT_TRUE(pack_verifies());
    EXPECT_TRUE(staging_empty());
    EXPECT_FALSE(fs::exists(pack_.home / "backends" / ".partial" / backend::backend_artifact_fingerprint(pack_.entry())));
}

// A disk without room for the pack's download, or for its unpacked archive, is told as a full
// disk, which making room mends, and never as a pack that failed its checks.
TEST_F(BackendPlugin, ADiskWithoutRoomForThePackIsToldAsFull) {
    vestral::testing::with_own_mounts([this] {
        // It unpacks to far more than it downloads as.
        const std::vector<ZipEntry> entries{{"big.bin", std::string(size_t{4} << 20, '\0')}};
        const std::string archive = zip_bytes(dir_ / "big.zip", entries);
        pack_.entry().files.back() = archive_file(archive, entries);
        pack_.write_catalog();
        server_->route("/" + kArchiveName, {{.body = archive}});
        // What the two files take as they are fetched or imported, before anything is unpacked.
        const uint64_t download = plugin_bytes_.size() + archive.size();
        struct Case {
            const char* name;
            uint64_t room;
            std::vector<std::string> verb;
        };
        const fs::path backends = pack_.home / "backends";
        // Half the plugin's size runs out during the download. The download's size plus 1 MiB
        // holds the fetched files, but not the 4 MiB unpacked from them. The import reads from a
        // folder outside the small disk and meets the same limit when it unpacks.
        for (const Case& c : {Case{"no room for the download", plugin_bytes_.size() / 2, {"prepare-provider", "vulkan"}},
                              Case{"room for the download only", download + (size_t{1} << 20), {"prepare-provider", "vulkan"}},
                              Case{"room for the imported files only", download + (size_t{1} << 20),
                                   {"import", "vulkan", import_folder(plugin_bytes_, archive).string()}}}) {
            SCOPED_TRACE(c.name);
            // The disk lies over the backends folder for one pass, so each case starts from a
            // store with nothing in it.
            vestral::testing::SmallDisk disk(backends, fmt::format("size={}", c.room).c_str());
            ASSERT_TRUE(disk.mounted) << std::strerror(errno);
            PluginRun run = plugin(c.verb);
            expect_failure(run, "io", "disk_full");
            const std::string message = text_at(run.last(), "message");
            // The quotation mark is left open because the path named may go on below the backends
            // folder.
            EXPECT_TRUE(message.starts_with(fmt::format("Insufficient free disk space under '{}", backends.string()))) << message;
            EXPECT_FALSE(fs::exists(pack_dir()));
            EXPECT_TRUE(staging_empty());
        }
    });
}

// An installed pack's partial folder goes only while no other run holds it: once this run's
// download let go, another may have taken the folder up and staged its own bytes there.
TEST_F(BackendPlugin, AnInstallLeavesAPartialFolderAnotherRunHolds) {
    const fs::path partial = pack_.home / "backends" / ".partial" / backend::backend_artifact_fingerprint(pack_.entry());
    fs::create_directories(partial);
    vestral::testing::write_bytes(partial / "libggml-vulkan-sim.so", "staged by another run");
    {
        // The two calls differ only in this lock: while it is held the folder must stay, and once
        // the block ends the same call must remove it.
        auto other = ExclusiveFileLock::try_acquire(partial / ".lock");
        ASSERT_TRUE(other);
        backend_plugin::remove_partial_downloads(pack_.home, pack_.catalog, pack_.entry());
        EXPECT_TRUE(fs::exists(partial / "libggml-vulkan-sim.so"));
    }
    backend_plugin::remove_partial_downloads(pack_.home, pack_.catalog, pack_.entry());
    EXPECT_FALSE(fs::exists(partial));
}

// Once a pack is installed, the partial folders of packs the catalog no longer names (superseded
// versions, their files whole ones too) go as well, unless a run holds one; the folder of a pack
// the catalog still names stays for the run that continues it.
TEST_F(BackendPlugin, AnInstallSweepsThePartialFoldersOfSupersededPacks) {
    backend::CatalogBackend other = pack_.entry();
    // One byte more in the recorded size is enough to give the entry another artifact fingerprint,
    // so it counts as a second pack of the same vendor.
    other.files[0].size_bytes += 1;
    // Works on a copy, because the sweep takes the catalog as an argument and the one in the home
    // need not change.
    catalog::ModelCatalog catalog = pack_.catalog;
    catalog.backends.push_back(other);
    // Whether each stays once the pack is installed.
    const std::vector<PartialFolder> folders = {{backend::backend_artifact_fingerprint(pack_.entry()), false, false},
                                                {backend::backend_artifact_fingerprint(other), false, true},
                                                {std::string(64, 'a'), false, false},
                                                {std::string(64, 'b'), true, true}};
    // The locks last only as long as this vector. Dropping the returned value would free the held
    // folder before the sweep and turn its case into the one above it.
    const std::vector<ExclusiveFileLock> holds = stage_partial_folders(folders);
    backend_plugin::remove_partial_downloads(pack_.home, catalog, pack_.entry());
    expect_partial_folders_left(folders);
}

// Uninstalling a backend frees what its downloads cut short staged too, as it does a superseded
// pack's; another backend's, and one another run holds, stay.
TEST_F(BackendPlugin, UninstallRemovesTheBackendsPartialDownloads) {
    backend::CatalogBackend newer = pack_.entry();
    newer.files[0].size_bytes += 1;
    backend::CatalogBackend cuda = pack_.entry();
    cuda.id = "cuda-sim";
    // The vendor sets this pack apart for the uninstall. Its targets and activation bindings are
    // changed with it, so the entry does not name a Vulkan device under another vendor.
    cuda.vendor = backend::BackendVendor::Cuda;
    cuda.targets = {"sm_86"};
    cuda.activation.qualified_device_target = "sm_86";
    cuda.activation.qualified_driver_version = "535.104.5";
    pack_.catalog.backends.push_back(newer);
    pack_.catalog.backends.push_back(cuda);
    // The verb runs in its own process and reads the catalog from the home, so the two added packs
    // must be written there.
    pack_.write_catalog();
    // Whether each stays once the backend is uninstalled.
    const std::vector<PartialFolder> folders = {{backend::backend_artifact_fingerprint(pack_.entry()), false, false},
                                                {backend::backend_artifact_fingerprint(newer), false, false},
                                                {backend::backend_artifact_fingerprint(cuda), false, true},
                                                {std::string(64, 'a'), false, false},
                                                {std::string(64, 'b'), true, true}};
    const std::vector<ExclusiveFileLock> holds = stage_partial_folders(folders);
    // Nothing was installed in this test, so the verb must succeed and clear the staged downloads
    // even with no pack to remove. Unlike the sweep after an install, it also takes the folder of
    // a pack the catalog still names.
    PluginRun run = plugin({"uninstall", "vulkan"});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(text_at(run.last(), "event"), "uninstalled");
    expect_partial_folders_left(folders);
}

// Both ways of installing a pack sweep a superseded pack's partial folder.
TEST_F(BackendPlugin, PrepareAndImportSweepASupersededPacksPartialFolder) {
    const fs::path superseded = pack_.home / "backends" / ".partial" / std::string(64, 'a');
    // The import folder is filled once, when this list is built, and the prepare run before it
    // does not touch it.
    for (const std::vector<std::string>& verb :
         {std::vector<std::string>{"prepare-provider", "vulkan"},
          std::vector<std::string>{"import", "vulkan", import_folder(plugin_bytes_, archive_bytes_).string()}}) {
        SCOPED_TRACE(verb.front());
        // Removes the pack the first verb installed, so the second has a real install to do.
        fs::remove_all(pack_dir());
        fs::create_directories(superseded);
        vestral::testing::write_bytes(superseded / "libggml-vulkan-sim.so", plugin_bytes_);
        PluginRun run = plugin(verb);
        ASSERT_EQ(run.exit_code, 0) << run.errors;
        EXPECT_TRUE(pack_verifies());
        EXPECT_FALSE(fs::exists(superseded));
    }
}

}  // namespace
}  // namespace vestral::kernel
