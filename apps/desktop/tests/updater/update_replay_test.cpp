// An update install as the page asks for it through the dispatcher, against a release host that
// replays what it should not: an older signed build under a newer manifest version, a signature
// that names no version, and an artifact address over plain HTTP. Each is refused before anything
// is staged.
#include <gtest/gtest.h>

#include "../dispatch/invoke_harness.h"
#include "local_https_server.h"
#include "updater/update_commands.h"
#include "common/running_program.h"
#include "updater/update_install.h"
#include "updater_fixture.h"

namespace vestral::desktop {
namespace {

using namespace vestral::desktop::testing;
using vestral::testing::LocalHttpsServer;
using vestral::testing::ScopedEnv;
using vestral::testing::TempDir;

// The PKI, key pair and signatures cost runs of outside tools, so the suite makes them once, while
// the server, settings and harness are new for each test. A test points VESTRAL_UPDATE_ENDPOINT at
// the local server, calls offer() and then compares the text from install().
class UpdateReplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_ = new Shared();
        shared_->pki = make_test_pki(shared_->dir.path());
        shared_->key = make_minisign_key(shared_->dir.path(), "release");
        shared_->old_build = "the signed build of 0.1.9";
        // All three signatures cover the same bytes and differ only in the trusted comment, so a
        // different outcome between them can only come from what that comment says.
        shared_->old_signature = sign_with_minisign(shared_->key, shared_->old_build, false, "timestamp:1700000000\tversion:0.1.9");
        shared_->unversioned = sign_with_minisign(shared_->key, shared_->old_build, false, "vestral test release");
        // Names the offered version although the bytes are the old build: in the plain HTTP test
        // signature and manifest agree, which leaves the address as the reason to refuse.
        shared_->current = sign_with_minisign(shared_->key, shared_->old_build, false, "version:9.9.9");
    }
    static void TearDownTestSuite() { delete shared_; }

    void SetUp() override {
        server_ = std::make_unique<LocalHttpsServer>(shared_->pki.server_cert, shared_->pki.server_key);
        // The running 0.2.0 lies between the signed 0.1.9 and the offered 9.9.9, so the manifest
        // alone looks like a genuine upgrade.
        h_.app.states().manage<UpdaterSettings>("updater", UpdaterSettings{.download_host = server_->origin(),
                                                                           .mirror = server_->origin() + "/mirror",
                                                                           .public_key = shared_->key.public_line,
                                                                           .current_version = "0.2.0",
                                                                           .platform = "linux-x86_64",
                                                                           .ca_file = shared_->pki.ca_pem,
                                                                           .max_manifest_bytes = 64 << 10,
                                                                           .max_download_bytes = 4 << 20});
        h_.app.states().manage<DownloadAccelState>("accel");
        h_.app.states().manage<StagedUpdateState>("staged");
        server_->route("/old.bin", {{200, shared_->old_build}});
    }
    void TearDown() override {
        // A refusal stages nothing beside the running program; a defect must not leave it there.
        const auto staged = staged_update_path(running_program_path().value());
        // A non-fatal check, so the removal below still runs after a failure. Removing a path that
        // does not exist is no error.
        EXPECT_FALSE(std::filesystem::exists(staged));
        std::filesystem::remove(staged);
    }

    // The manifest the direct source serves for the stable channel.
    void offer(const std::string& version, const std::string& url, const std::string& signature) {
        // The platform is left at the default of ManifestText, linux-x86_64, which must stay equal
        // to the platform in SetUp for the entry to be found.
        server_->route("/custom.json", {{200, manifest_json({.version = version, .url = url, .signature = signature})}});
    }

    std::string install() {
        // The reply is flattened to "ok " or "err " plus its raw JSON, so an error message keeps
        // its JSON quotes in the expected texts. A missing answer gets a text of its own instead
        // of reading an empty optional.
        auto out = h_.call("desktop_download_and_install_update", R"({"channel":"stable"})");
        if (!out.answer) return "(no answer)";
        return (out.answer->ok ? "ok " : "err ") + out.answer->json;
    }

    struct Shared {
        TempDir dir;
        TestPki pki;
        MinisignKey key;
        std::string old_build, old_signature, unversioned, current;
    };
    static inline Shared* shared_ = nullptr;

    TempDir home_;
    // Members are initialised in declaration order: home_ must come first because its path is read
    // here, and h_ comes last so that the harness is built with VESTRAL_HOME already set.
    ScopedEnv home_env_{"VESTRAL_HOME", home_.path().string()};
    std::unique_ptr<LocalHttpsServer> server_;
    vestral::testing::InvokeHarness h_;
};

TEST_F(UpdateReplay, AnOlderSignedBuildUnderANewerManifestVersionIsRefused) {
    ScopedEnv endpoint("VESTRAL_UPDATE_ENDPOINT", server_->origin() + "/custom.json");
    offer("9.9.9", server_->origin() + "/old.bin", shared_->old_signature);
    EXPECT_EQ(install(), R"(err "The update is signed as version 0.1.9 but offered as 9.9.9; refusing to install.")");
    // Same version and same bytes as before; only the signature changes, to one whose comment has
    // no version field.
    offer("9.9.9", server_->origin() + "/old.bin", shared_->unversioned);
    EXPECT_EQ(install(), R"(err "The update signature does not name the release version it signs; refusing to install.")");
}

TEST_F(UpdateReplay, AnArtifactOverPlainHttpIsNeverFetched) {
    ScopedEnv endpoint("VESTRAL_UPDATE_ENDPOINT", server_->origin() + "/custom.json");
    const std::string plain = "http" + server_->origin().substr(5) + "/old.bin";
    offer("9.9.9", plain, shared_->current);
    EXPECT_EQ(install(), "err \"The update must be downloaded over HTTPS, not from " + plain + "\"");
    // The log must hold the manifest request alone, so the refusal came from reading the address
    // and not from a failed download.
    EXPECT_EQ(server_->requests(), std::vector<std::string>{"/custom.json"});
}

}  // namespace
}  // namespace vestral::desktop
