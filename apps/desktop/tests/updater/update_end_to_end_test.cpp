// The update commands against a local HTTPS server with a test CA: manifests per channel and
// source, the stable fallback, the direct-manifest fallback after a failed download, signature
// refusals, progress events and the download bounds.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "heap_meter.h"
#include "local_https_server.h"
#include "loopback_listener.h"
#include "test_support.h"
#include "updater/update_commands.h"
#include "updater/update_install.h"
#include "updater_fixture.h"

namespace vestral::desktop {
namespace {

using namespace vestral::desktop::testing;
using vestral::testing::CannedResponse;
using vestral::testing::LocalHttpsServer;
using vestral::testing::read_bytes;
using vestral::testing::ScopedEnv;
using vestral::testing::TempDir;
using vestral::testing::write_bytes;

// One progress report and the monotonic time at which it was recorded. Both
// RecordingShell::emit_to and the fixture's sink() fill it, so a test can check the spacing of
// reports as well as their values.
struct Event {
    DownloadProgressPayload payload;
    std::chrono::steady_clock::time_point at;
};

// Records the events the install command sends to the windows.
class RecordingShell final : public platform::WindowShell {
public:
    // The vector is borrowed and must outlive the shell. install() builds a new shell over the
    // fixture's events_ on each call, so reports of successive installs pile up until a test
    // clears them.
    explicit RecordingShell(std::vector<Event>& events) : events_(events) {}
    bool has_window(std::string_view) override { return true; }
    bool show_window(std::string_view) override { return true; }
    bool hide_window(std::string_view) override { return true; }
    bool unminimize_window(std::string_view) override { return true; }
    bool focus_window(std::string_view) override { return true; }
    bool recreate_window(std::string_view) override { return false; }
    // Only the main page shows the progress; the overlays' pages are not sent it.
    void emit_all(std::string_view, const std::string&) override { ADD_FAILURE() << "emit_all"; }
    // An ASSERT in a void function leaves only that function: a payload that does not parse marks
    // the test as failed and is not recorded, while the install under test carries on.
    void emit_to(std::string_view label, std::string_view event, const std::string& payload_json) override {
        EXPECT_EQ(label, "main");
        EXPECT_EQ(event, "updater://download-progress");
        auto payload = json::from_text<DownloadProgressPayload>(payload_json);
        ASSERT_TRUE(payload.has_value()) << payload_json;
        events_.push_back({*payload, std::chrono::steady_clock::now()});
    }
    // The function is dropped unrun and false is reported, so work posted to the main thread never
    // happens in these tests.
    bool run_on_main(std::function<void()>) override { return false; }
    void request_exit(int) override {}

private:
    std::vector<Event>& events_;
};

class UpdaterEndToEnd : public ::testing::Test {
protected:
    // Runs once for the suite. The tests treat the results as read-only; one that needs other
    // bytes copies the artifact first, because a change here would leak into later tests and no
    // longer fit the signatures.
    static void SetUpTestSuite() {
        shared_ = new Shared();
        shared_->pki = make_test_pki(shared_->dir.path());
        shared_->right = make_minisign_key(shared_->dir.path(), "right");
        shared_->wrong = make_minisign_key(shared_->dir.path(), "wrong");
        std::string& a = shared_->artifact;
        // 1 << 20 is 1048576 bytes. Later tests spell that number out in a Content-Length header
        // and in an expected error, so a new size has to be carried over to them.
        a.resize(1 << 20);
        // A fixed seed gives the same bytes on each run. It must not be zero: the shifts and xors
        // below would then yield zero forever.
        std::uint32_t x = 2463534242u;
        for (char& c : a) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = static_cast<char>(x);
        }
        // Signing has to come after the fill loop, since a signature covers the finished bytes.
        // The right key signs in both kinds, and the wrong key signs the same bytes, so that
        // signature is sound in itself but does not belong to the configured public key.
        shared_->signature = sign_with_minisign(shared_->right, a);
        shared_->legacy_signature = sign_with_minisign(shared_->right, a, true);
        shared_->wrong_key_signature = sign_with_minisign(shared_->wrong, a);
    }
    static void TearDownTestSuite() { delete shared_; }

    // Runs before each test on a fresh fixture object, so events_ and staged_state_ start empty.
    // The server is new as well, and URLs and manifests must be built after this point because
    // they embed its origin.
    void SetUp() override {
        server_ = std::make_unique<LocalHttpsServer>(shared_->pki.server_cert, shared_->pki.server_key);
        // The bounds are 65536 bytes for a manifest and 4194304 for a download, so the
        // 1048576-byte artifact fits. Tests of the bounds change the download cap or quote the
        // manifest bound in their expected text.
        settings_ = UpdaterSettings{.download_host = server_->origin(),
                                    .mirror = server_->origin() + "/mirror",
                                    .public_key = shared_->right.public_line,
                                    .current_version = "0.2.0",
                                    .platform = "linux-x86_64",
                                    .ca_file = shared_->pki.ca_pem,
                                    .max_manifest_bytes = 64 << 10,
                                    .max_download_bytes = 4 << 20};
        // The running program is a plain file with known content. Reading it back tells whether a
        // relaunch replaced it.
        executable_ = home_ / "vestral-desktop";
        write_bytes(executable_, "old build");
    }

    std::string url(const std::string& path) const { return server_->origin() + path; }

    // The signature is that of the shared artifact whatever artifact_path serves, so a route with
    // other bytes fails verification. The extra text goes in as raw JSON and must bring its own
    // trailing comma, as in "notes_en": "x", with the comma included.
    std::string manifest(const std::string& version, const std::string& artifact_path, const std::string& extra = "") {
        return manifest_json({.version = version, .url = url(artifact_path), .signature = shared_->signature,
                              .notes = "notes " + version, .extra_keys = extra});
    }

    // The returned function holds this, so it must not outlive the fixture. events_ has no lock;
    // the tests that run a fetch on a second thread do not read it themselves.
    ProgressSink sink() {
        return [this](const DownloadProgressPayload& p) { events_.push_back({p, std::chrono::steady_clock::now()}); };
    }

    // Runs the whole command, from manifest to staged file. What it records in staged_state_ is
    // what desktop_relaunch_for_update later needs, so a test that relaunches has to install first
    // through this same fixture.
    std::expected<void, std::string> install(const std::string& channel, bool accelerated = false) {
        accel_.enabled = accelerated;
        RecordingShell shell(events_);
        return desktop_download_and_install_update(settings_, accel_, staged_state_, shell, executable_, channel);
    }

    // Skips the manifest, the fallback and the staging: the caller hands over a ready Update and
    // gets either the open file or a failure with its kind, which install() would flatten to text.
    std::expected<StagingFile, DownloadFailure> fetch(const Update& update) {
        return download_update_with_progress(settings_, update, executable_, sink());
    }

    bool staged() const { return std::filesystem::exists(staged_update_path(executable_)); }

    // Runs even when an ASSERT ended the test early. The locals of the test body are gone by then,
    // so a StagingFile held there has already been released when the directory is listed, while
    // home_ still exists.
    void TearDown() override {
        // A download that did not end staged leaves no file of its own beside the program.
        for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".vestral-")) << entry.path();
        }
    }

    struct Shared {
        TempDir dir;
        TestPki pki;
        MinisignKey right, wrong;
        std::string artifact, signature, legacy_signature, wrong_key_signature;
    };
    // Null until SetUpTestSuite runs. A pointer rather than an object delays the key and
    // certificate work until the suite starts and lets TearDownTestSuite end it.
    static inline Shared* shared_ = nullptr;

    // Must be declared before home_env_, whose initializer reads its path. Members are destroyed
    // in reverse order, so the environment entries go before the directory does.
    TempDir home_;
    ScopedEnv home_env_{"VESTRAL_HOME", home_.path().string()};
    // Keeps an override set in the caller's environment from redirecting the manifest requests.
    // Tests that want an override put their own ScopedEnv in a narrower scope.
    ScopedEnv endpoint_env_{"VESTRAL_UPDATE_ENDPOINT", std::nullopt};
    // Held by pointer so that a test can swap in a new server midway. Whoever does so must also
    // update download_host and mirror in settings_.
    std::unique_ptr<LocalHttpsServer> server_;
    UpdaterSettings settings_;
    DownloadAccelState accel_;
    // Carries the release from the install to the relaunch. Without it a staged file is refused
    // even if its bytes are untouched, as the third change in
    // AStagedFileChangedSinceStagingIsNotInstalled shows.
    StagedUpdateState staged_state_;
    std::filesystem::path executable_;
    std::vector<Event> events_;
};

TEST_F(UpdaterEndToEnd, CheckReadsEachChannelFromItsSourceWithExtras) {
    struct Case {
        bool accelerated;
        const char* channel;
        const char* path;
    };
    // Without acceleration, stable has a manifest name of its own while preview reads latest.json,
    // the same name the direct fallback uses. With acceleration both channels move below the
    // mirror prefix and share one file name.
    const Case cases[] = {
        {false, "stable", "/desktop/stable/latest-github.json"},
        {false, "preview", "/desktop/preview/latest.json"},
        {true, "stable", "/mirror/desktop/stable/latest-accel.json"},
        {true, "preview", "/mirror/desktop/preview/latest-accel.json"},
    };
    for (const auto& c : cases) {
        // A new server per case keeps requests() down to that case's own paths. The origin changes
        // with it, so both settings are rewritten before manifest() builds a URL from it.
        server_ = std::make_unique<LocalHttpsServer>(shared_->pki.server_cert, shared_->pki.server_key);
        settings_.download_host = server_->origin();
        settings_.mirror = server_->origin() + "/mirror";
        server_->route(c.path, {{200, manifest("0.3.0", "/a.bin",
                                               R"("notes_zh": "中文", "notes_en": "English", "core_version": "1.4.0", )")}});
        accel_.enabled = c.accelerated;
        auto info = desktop_check_for_update(settings_, accel_, c.channel);
        ASSERT_TRUE(info.has_value()) << info.error();
        // Comparing the text pins the key names and their order. The manifest's snake_case keys
        // come out in camelCase, and core_version becomes targetCoreVersion.
        EXPECT_EQ(json::to_text(*info),
                  R"({"version":"0.3.0","currentVersion":"0.2.0","notes":"notes 0.3.0","notesZh":"中文","notesEn":"English","targetCoreVersion":"1.4.0"})");
        // A check reads the same manifest twice, first for the update and then for the extra keys.
        // The route holds a single answer, which therefore serves both requests.
        EXPECT_EQ(server_->requests(), (std::vector<std::string>{c.path, c.path}));
        // The version in this header is not settings_.current_version, which is 0.2.0 here.
        EXPECT_NE(server_->request_heads().back().find("User-Agent: vestral-desktop/0.1.24\r\n"), std::string::npos);
    }
}

TEST_F(UpdaterEndToEnd, PreviewWithoutThisPlatformFallsBackToStableOtherErrorsDoNot) {
    // The manifest lists windows-x86_64 while the settings ask for linux-x86_64, so it is readable
    // but has no entry for this platform. That is the one preview failure in this test that leads
    // on to stable.
    server_->route("/desktop/preview/latest.json",
                   {{200, manifest_json({.version = "0.4.0-rc.1", .url = url("/p.bin"), .signature = "S",
                                         .platform = "windows-x86_64"})}});
    server_->route("/desktop/stable/latest-github.json", {{200, manifest("0.3.0", "/s.bin", R"("notes_en": "stable", )")}});
    auto info = desktop_check_for_update(settings_, accel_, "preview");
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->version, "0.3.0");
    EXPECT_EQ(info->notes_en, "stable");
    // Preview is asked once and stable twice: after the fallback the extras are read from the
    // manifest that supplied the version, not from the preview one. The notes_en value above
    // confirms it.
    EXPECT_EQ(server_->requests(),
              (std::vector<std::string>{"/desktop/preview/latest.json", "/desktop/stable/latest-github.json",
                                        "/desktop/stable/latest-github.json"}));

    // Routing a path again replaces its answers. A 503 says nothing about the platform, so the
    // error is returned although the stable manifest is still there to be read.
    server_->route("/desktop/preview/latest.json", {{503, "busy"}});
    auto failed = desktop_check_for_update(settings_, accel_, "preview");
    EXPECT_EQ(failed.error(), "Update manifest request to " + url("/desktop/preview/latest.json") +
                                  " failed with status: 503 Service Unavailable");

    // Stable has no further channel to fall back to, so the failed platform lookup itself becomes
    // the error.
    server_->route("/desktop/stable/latest-github.json",
                   {{200, manifest_json({.version = "0.3.0", .url = url("/s.bin"), .signature = "S", .platform = "x"})}});
    EXPECT_EQ(desktop_check_for_update(settings_, accel_, "stable").error(),
              "the platform `linux-x86_64` was not found in the response `platforms` object");
}

TEST_F(UpdaterEndToEnd, ExtrasAreNullWhenAbsentOrWhenTheSecondFetchFails) {
    const std::string plain = manifest("0.2.0", "/a.bin");
    const std::string with_extras = manifest("0.2.0", "/a.bin", R"("notes_en": "x", )");
    // Each inner list holds the answers one path gives in turn: the first serves the update and
    // the second the extras. The 404 carries a body with usable extras, which shows that the
    // status decides and not the body. The last road has a good status but a body that does not
    // parse.
    const std::vector<std::vector<CannedResponse>> roads = {
        {{200, plain}},
        {{200, with_extras}, {404, with_extras}},
        {{200, with_extras}, {200, "{not json"}},
    };
    for (const auto& road : roads) {
        server_->route("/desktop/stable/latest-github.json", road);
        auto info = desktop_check_for_update(settings_, accel_, "stable");
        ASSERT_TRUE(info.has_value()) << info.error();
        EXPECT_EQ(info->version, info->current_version);  // offered even when not newer
        EXPECT_EQ(info->notes_zh, std::nullopt);
        EXPECT_EQ(info->notes_en, std::nullopt);
        EXPECT_EQ(info->target_core_version, std::nullopt);
    }
}

TEST_F(UpdaterEndToEnd, UnknownChannelUnlessTheEndpointIsOverridden) {
    // This call sends nothing: the request list at the end of the test holds just the two reads
    // made after the override.
    EXPECT_EQ(desktop_check_for_update(settings_, accel_, "beta").error(), "Unknown update channel: beta");
    server_->route("/custom.json", {{200, manifest("0.3.0", "/a.bin")}});
    // The spaces around the URL must be trimmed for the route to match. With an override in place
    // the channel name no longer selects a path, so beta passes.
    ScopedEnv endpoint("VESTRAL_UPDATE_ENDPOINT", " " + url("/custom.json") + " ");
    auto info = desktop_check_for_update(settings_, accel_, "beta");
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(server_->requests(), (std::vector<std::string>{"/custom.json", "/custom.json"}));
}

TEST_F(UpdaterEndToEnd, ServerOutsideTheTrustedAuthoritiesIsRefused) {
    server_->route("/desktop/stable/latest-github.json", {{200, manifest("0.3.0", "/a.bin")}});
    // Without the test CA the server's certificate has no known issuer. The route would otherwise
    // answer properly, so the refusal can only come from the handshake.
    settings_.ca_file.reset();
    auto r = desktop_check_for_update(settings_, accel_, "stable");
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, because the rest of the message is the wording of the network
    // library.
    EXPECT_TRUE(r.error().starts_with("Request to " + url("/desktop/stable/latest-github.json") + " failed: "))
        << r.error();
}

TEST_F(UpdaterEndToEnd, ReleaseHostFailureFallsBackToTheDirectManifestThenRelaunchInstalls) {
    // Both sources share the same direct manifest. The second pass also stages over the file that
    // the first pass left, so this covers replacing an earlier staged update.
    for (bool accelerated : {false, true}) {
        events_.clear();
        const std::string first = accelerated ? "/mirror/desktop/stable/latest-accel.json" : "/desktop/stable/latest-github.json";
        // The path through the install is: first manifest, 503 for its artifact, direct manifest
        // with the same version 0.3.0, then the direct artifact. An equal version is required, or
        // the fallback is refused.
        server_->route(first, {{200, manifest("0.3.0", "/first.bin")}});
        server_->route("/first.bin", {{503, "busy"}});
        server_->route("/desktop/stable/latest.json", {{200, manifest("0.3.0", "/direct.bin")}});
        server_->route("/direct.bin", {{200, shared_->artifact}});
        auto r = install("stable", accelerated);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(read_bytes(staged_update_path(executable_)), shared_->artifact);
        // Each download starts with its own zero event; the last one completes the length.
        ASSERT_GE(events_.size(), 3u);
        EXPECT_EQ(events_[0].payload.downloaded, 0u);
        EXPECT_EQ(events_[0].payload.content_length, std::nullopt);
        // This second zero belongs to the direct download. The failed one got no body and so
        // contributed just its opening event.
        EXPECT_EQ(events_[1].payload.downloaded, 0u);
        EXPECT_EQ(events_.back().payload.downloaded, shared_->artifact.size());
        EXPECT_EQ(events_.back().payload.content_length, shared_->artifact.size());
    }
    // A restart that comes back has failed: the answer says why, with the update already in place.
    bool restarted = false;
    // The callback stands where the restart would happen and returns the reason it failed. It uses
    // the state left by the last install of the loop above.
    auto relaunched = desktop_relaunch_for_update(settings_, staged_state_, executable_, [&] {
        restarted = true;
        return std::string("No such file or directory");
    });
    ASSERT_FALSE(relaunched.has_value());
    EXPECT_EQ(relaunched.error(), "The update is installed, but the application could not restart: No such file or directory");
    EXPECT_TRUE(restarted);
    EXPECT_EQ(read_bytes(executable_), shared_->artifact);
    // The staged file is gone because it has taken the program's place.
    EXPECT_FALSE(staged());
    EXPECT_NE(read_bytes(home_ / "desktop.log").find("installed the staged update"), std::string::npos);
}

// The staged file is checked again right before it replaces the program: one changed since it
// was staged, or one this run did not stage, is not installed and nothing restarts.
TEST_F(UpdaterEndToEnd, AStagedFileChangedSinceStagingIsNotInstalled) {
    const auto staged_path = staged_update_path(executable_);
    // Three ways to break the match: one byte altered with the length unchanged, one byte appended
    // with the signed part unchanged, and the record of the staged release dropped with the file
    // unchanged.
    const std::function<void()> changes[] = {
        [&] {
            // Opening for both reading and writing keeps the content; writing alone would truncate
            // the file and test a different damage.
            std::fstream file(staged_path, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(777);
            // Inverting the bits guarantees a byte that differs from the one at that offset,
            // whatever it was.
            file.put(static_cast<char>(~shared_->artifact[777]));
        },
        [&] { std::ofstream(staged_path, std::ios::app | std::ios::binary) << 'x'; },
        [&] { staged_state_.release.reset(); },
    };
    server_->route("/good.bin", {{200, shared_->artifact}});
    // The second check has to work for both kinds of signature, so the whole sequence runs once
    // for each.
    for (const std::string* signature : {&shared_->signature, &shared_->legacy_signature}) {
        server_->route("/desktop/stable/latest-github.json",
                       {{200, manifest_json({.version = "0.3.0", .url = url("/good.bin"), .signature = *signature})}});
        for (const auto& change : changes) {
            // Installing anew in each round replaces the damaged file and the dropped record, so
            // the changes are tested one at a time.
            ASSERT_TRUE(install("stable").has_value());
            change();
            bool restarted = false;
            auto relaunched = desktop_relaunch_for_update(settings_, staged_state_, executable_, [&] {
                restarted = true;
                return std::string("restarted");
            });
            // The three changes get the same answer, and the restart callback must not have been
            // called, since the check precedes both the replacement and the restart.
            EXPECT_EQ(relaunched, std::unexpected(std::string("The update does not match its signature")));
            EXPECT_FALSE(restarted);
            EXPECT_EQ(read_bytes(executable_), "old build");
        }
        // Left as it was staged, it goes in.
        ASSERT_TRUE(install("stable").has_value());
        auto relaunched = desktop_relaunch_for_update(settings_, staged_state_, executable_, [] { return std::string("x"); });
        EXPECT_EQ(relaunched, std::unexpected(std::string("The update is installed, but the application could not restart: x")));
        EXPECT_EQ(read_bytes(executable_), shared_->artifact);
        // Restores the program for the next signature, whose rounds again expect to find the old
        // content.
        write_bytes(executable_, "old build");
    }
}

TEST_F(UpdaterEndToEnd, DirectFallbackRefusalsAndFailures) {
    // The first artifact answers 503 in each case, so the errors share this beginning: the reason
    // for the first failure is kept and the fallback's own reason follows it.
    const std::string f = "Accelerated update download failed (Download request failed with status: 503 Service Unavailable); ";
    server_->route("/desktop/stable/latest-github.json", {{200, manifest("0.3.0", "/first.bin")}});
    server_->route("/first.bin", {{503, "busy"}});
    struct Case {
        std::vector<CannedResponse> direct_manifest;
        std::string error;
    };
    // The cases stop the fallback at three successive points: a direct manifest with another
    // version, one that cannot be fetched, and one whose artifact is missing. No route exists for
    // /missing.bin, which the server answers with 404.
    const Case cases[] = {
        {{{200, manifest("0.3.1", "/direct.bin")}},
         f + "Direct update fallback changed target version from 0.3.0 to 0.3.1; refusing to install."},
        {{{404, ""}},
         f + "direct manifest check also failed: Update manifest request to " + url("/desktop/stable/latest.json") +
             " failed with status: 404 Not Found"},
        {{{200, manifest("0.3.0", "/missing.bin")}},
         f + "direct download also failed: Download request failed with status: 404 Not Found"},
    };
    for (const auto& c : cases) {
        server_->route("/desktop/stable/latest.json", c.direct_manifest);
        EXPECT_EQ(install("stable").error(), c.error);
        EXPECT_FALSE(staged());
    }
}

TEST_F(UpdaterEndToEnd, NoFallbackFromDirectOrToTheSameUrl) {
    // Preview without acceleration already reads latest.json, the direct manifest, so there is no
    // other source to turn to and the plain download error comes back without the fallback prefix.
    server_->route("/desktop/preview/latest.json", {{200, manifest("0.3.0", "/first.bin")}});
    server_->route("/first.bin", {{503, "busy"}});
    EXPECT_EQ(install("preview").error(), "Download request failed with status: 503 Service Unavailable");
    // Two requests in total: an install reads its manifest once and, unlike a check, does not
    // fetch it again for the extras.
    EXPECT_EQ(server_->requests(), (std::vector<std::string>{"/desktop/preview/latest.json", "/first.bin"}));

    // The override supplies the manifest for the first attempt and for the fallback alike, so both
    // resolve to /first.bin and the second download is refused.
    server_->route("/custom.json", {{200, manifest("0.3.0", "/first.bin")}});
    ScopedEnv endpoint("VESTRAL_UPDATE_ENDPOINT", url("/custom.json"));
    EXPECT_EQ(install("stable").error(),
              "Accelerated update download failed (Download request failed with status: 503 Service Unavailable); "
              "Direct update fallback resolved to the same failed artifact URL; refusing a duplicate download.");
    EXPECT_FALSE(staged());
}

TEST_F(UpdaterEndToEnd, RefusesTamperedArtifactsWrongKeysAndOldReleases) {
    std::string tampered = shared_->artifact;
    // Flipping one bit keeps the length the same, so only the signature can tell this artifact
    // from the good one.
    tampered[12345] ^= 1;
    server_->route("/tampered.bin", {{200, tampered}});
    server_->route("/good.bin", {{200, shared_->artifact}});
    // A working direct manifest is on offer throughout. If a refused signature did lead to the
    // fallback, the install would succeed and the path would show up in the request list checked
    // below.
    server_->route("/desktop/stable/latest.json", {{200, manifest("0.3.0", "/good.bin")}});

    server_->route("/desktop/stable/latest-github.json", {{200, manifest("0.3.0", "/tampered.bin")}});
    EXPECT_EQ(install("stable").error(), "The update does not match its signature");

    // The artifact is intact and the signature fits it, but the key is not the configured one. The
    // message names the key, which differs from run to run, so only its beginning is compared.
    server_->route("/desktop/stable/latest-github.json",
                   {{200, manifest_json({.version = "0.3.0", .url = url("/good.bin"),
                                         .signature = shared_->wrong_key_signature})}});
    auto wrong = install("stable");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().starts_with("The update was signed with key ")) << wrong.error();

    // A refused signature never falls back to the direct manifest.
    for (const auto& path : server_->requests()) EXPECT_NE(path, "/desktop/stable/latest.json");

    // The first is equal to the running version and the second precedes it, since a prerelease
    // ranks below its release. A check still offers an equal version; the install is where it is
    // refused.
    for (const char* version : {"0.2.0", "0.2.0-rc.1"}) {
        server_->route("/desktop/stable/latest-github.json", {{200, manifest(version, "/good.bin")}});
        EXPECT_EQ(install("stable").error(),
                  std::string("Refusing to install ") + version + ": it is not newer than the running 0.2.0.");
    }
    EXPECT_FALSE(staged());
}

TEST_F(UpdaterEndToEnd, ProgressEventsAreSpacedAndEndWithTheAnnouncedLength) {
    const std::size_t piece = 32 << 10;
    // 1048576 / 32768 gives 32 pieces. With 15 ms between them the transfer takes about half a
    // second, enough for several spaced events but far fewer than one per piece.
    const std::size_t pieces = shared_->artifact.size() / piece;
    server_->route("/slow.bin", {{.status = 200, .body = shared_->artifact, .piece_size = piece,
                                  .piece_delay = std::chrono::milliseconds(15)}});
    const Update update{"0.3.0", "0.2.0", {}, url("/slow.bin"), shared_->signature};
    auto artifact = fetch(update);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().text;
    ASSERT_GE(events_.size(), 3u);
    EXPECT_LT(events_.size(), pieces);
    EXPECT_EQ(events_.front().payload.content_length, std::nullopt);
    EXPECT_EQ(events_.back().payload.downloaded, shared_->artifact.size());
    // Starts at 1 because the opening event has no length yet. From there the count must strictly
    // grow, which also rules out a repeated closing event.
    for (std::size_t i = 1; i < events_.size(); ++i) {
        EXPECT_EQ(events_[i].payload.content_length, shared_->artifact.size());
        EXPECT_GT(events_[i].payload.downloaded, events_[i - 1].payload.downloaded);
        // Between the first chunk and the completing one, events keep their 100 ms spacing.
        if (i >= 2 && i + 1 < events_.size()) {
            // The 5 ms of slack allow for the time being taken when the event is received, a
            // little after the download decided to send it.
            EXPECT_GE(events_[i].at - events_[i - 1].at, std::chrono::milliseconds(95));
        }
    }

    events_.clear();
    server_->route("/chunked.bin", {{.status = 200, .body = shared_->artifact, .chunked = true, .piece_size = piece}});
    const Update chunked{"0.3.0", "0.2.0", {}, url("/chunked.bin"), shared_->signature};
    ASSERT_TRUE(fetch(chunked).has_value());
    ASSERT_GE(events_.size(), 2u);
    // A chunked response announces no length, so none may appear in any event, not even in the
    // last one.
    for (const auto& e : events_) EXPECT_EQ(e.payload.content_length, std::nullopt);
}

TEST_F(UpdaterEndToEnd, DownloadsAreBoundedByTheAnnouncedLengthAndTheCap) {
    // 524288 bytes, half the artifact.
    settings_.max_download_bytes = 512 << 10;
    struct Case {
        CannedResponse response;
        std::string error;
    };
    // The first response is refused on its announced length. The second announces none and is
    // counted as it arrives: eight pieces of 65536 bytes reach the limit exactly and the ninth
    // passes it. The third is far below the cap, so its refusal comes from having both a chunked
    // body and a Content-Length.
    const Case cases[] = {
        {{.status = 200, .body = shared_->artifact},
         "The response from " + url("/big.bin") + " announces 1048576 bytes, more than the limit of 524288 bytes"},
        {{.status = 200, .body = shared_->artifact, .chunked = true, .piece_size = 64 << 10},
         "The response from " + url("/big.bin") + " exceeds the limit of 524288 bytes"},
        {{.status = 200, .body = std::string(4096, 'z'), .chunked = true, .extra_headers = "Content-Length: 1000\r\n",
          .piece_size = 512},
         "The response from " + url("/big.bin") + " states its length in two ways"},
    };
    for (const auto& c : cases) {
        server_->route("/big.bin", {c.response});
        const Update update{"0.3.0", "0.2.0", {}, url("/big.bin"), shared_->signature};
        auto r = fetch(update);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, DownloadFailureKind::Transport);
        EXPECT_EQ(r.error().text, c.error);
    }
}

// The artifact goes to its file as it arrives: the download holds about a buffer of it however
// large it is, with its length announced or not, and with either kind of signature.
TEST_F(UpdaterEndToEnd, ADownloadHoldsABufferNotTheArtifact) {
    std::string big;
    // 64 copies make 67108864 bytes, which fits under the raised cap of 134217728.
    for (int i = 0; i < 64; ++i) big += shared_->artifact;
    settings_.max_download_bytes = 128 << 20;
    struct Case {
        bool chunked;
        bool legacy;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
        server_->route("/big.bin", {{.status = 200, .body = big, .chunked = c.chunked, .piece_size = 1 << 20}});
        // The signature is made before the heap is measured, so the memory used for signing does
        // not count against the download.
        const Update update{"0.3.0", "0.2.0", {}, url("/big.bin"), sign_with_minisign(shared_->right, big, c.legacy)};
        const std::ptrdiff_t before = vestral::testing::thread_live_heap_bytes;
        // Setting the peak to the current level makes the difference taken after the fetch show
        // its growth alone, not an earlier and higher peak.
        vestral::testing::thread_peak_heap_bytes = before;
        auto artifact = fetch(update);
        const std::ptrdiff_t held = vestral::testing::thread_peak_heap_bytes - before;
        ASSERT_TRUE(artifact.has_value()) << artifact.error().text;
        EXPECT_EQ(artifact->size(), big.size());
        // The limit of 4 MiB is a sixteenth of the artifact, so holding the body in memory would
        // exceed it by far. The two flags printed on failure identify the case.
        EXPECT_LT(held, std::ptrdiff_t{4} << 20) << c.chunked << c.legacy;
    }
}

// An artifact that cannot be written beside the program ends the install with why, without a
// second download from another source.
TEST_F(UpdaterEndToEnd, AnArtifactThatCannotBeWrittenEndsTheInstall) {
    server_->route("/desktop/stable/latest-github.json", {{200, manifest("0.3.0", "/first.bin")}});
    server_->route("/first.bin", {{200, shared_->artifact}});
    // The direct source would work, so an install that wrongly turned to it would succeed and show
    // in the request list.
    server_->route("/desktop/stable/latest.json", {{200, manifest("0.3.0", "/direct.bin")}});
    server_->route("/direct.bin", {{200, shared_->artifact}});
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    // The soft limit becomes 262144 bytes, a quarter of the artifact, so writing fails partway.
    // The hard limit stays as it was, which is what allows the soft one to be raised again.
    const rlimit smaller{rlim_t{256} << 10, limit.rlim_max};
    // Crossing the file size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write fails with EFBIG instead and the install can report it.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &smaller), 0);
    auto r = install("stable");
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previous_handler);
    // Checked only after the limit and the handler are restored: a failing ASSERT returns at once,
    // and the limit applies to the whole process, so later tests would inherit it.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().ends_with("(os error " + std::to_string(EFBIG) + ")")) << r.error();
    EXPECT_EQ(server_->requests(), (std::vector<std::string>{"/desktop/stable/latest-github.json", "/first.bin"}));
    EXPECT_FALSE(staged());
}

// A server that goes silent ends a check or a download with a transport failure, and the program
// in place stays as it was.
TEST_F(UpdaterEndToEnd, ASilentServerEndsTheCheckOrTheDownload) {
    // Far above a loaded machine's handshake and canned answer, which must come before the stall.
    settings_.response_timeout = std::chrono::milliseconds(2000);
    // Differs from the response wait so that the number in the error shows which of the two ran
    // out.
    settings_.body_timeout = std::chrono::milliseconds(2500);
    const std::string manifest_path = "/desktop/preview/latest.json";
    // A raw response that announces 1048576 bytes and delivers 524288 of them, so the download is
    // under way when the server goes silent.
    const std::string half = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + shared_->artifact.substr(0, 1 << 19);
    const std::string failed = "Request to ";
    struct Case {
        CannedResponse manifest;
        CannedResponse artifact;
        std::string error;
    };
    // The silence falls in turn on the manifest's head, the manifest's body, the artifact's head
    // and the artifact's body. In the first two the artifact is never asked for.
    const Case cases[] = {
        {{.raw = "", .stall = true}, {200, shared_->artifact},
         failed + url(manifest_path) + " failed: the response head did not arrive within 2000 ms"},
        {{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", .stall = true}, {200, shared_->artifact},
         failed + url(manifest_path) + " failed: the body did not arrive within 2500 ms"},
        {{200, manifest("0.3.0", "/a.bin")}, {.raw = "", .stall = true},
         failed + url("/a.bin") + " failed: the response head did not arrive within 2000 ms"},
        {{200, manifest("0.3.0", "/a.bin")}, {.raw = half, .stall = true},
         failed + url("/a.bin") + " failed: the body did not arrive within 2500 ms"},
    };
    for (const auto& c : cases) {
        server_->route(manifest_path, {c.manifest});
        server_->route("/a.bin", {c.artifact});
        // The preview manifest is already the direct one, so the transport error comes back as it
        // is, without the text of a fallback attempt around it.
        auto r = install("preview");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(staged());
        EXPECT_EQ(read_bytes(executable_), "old build");
    }
}

// A source that takes the connection but never completes the handshake runs into the connect wait.
TEST_F(UpdaterEndToEnd, AHandshakeThatNeverEndsRunsIntoTheConnectWait) {
    settings_.connect_timeout = std::chrono::milliseconds(500);
    vestral::testing::LoopbackListener silent(4);
    const Update update{"0.3.0", "0.2.0", {}, "https://" + silent.address() + "/a.bin", shared_->signature};
    // Fetching on a second thread lets the test limit its own wait to 20 seconds, forty times the
    // connect wait.
    auto download = std::async(std::launch::async, [&] { return fetch(update); });
    const bool ended = download.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The future from std::async blocks in its destructor until the task ends. Without the stop,
    // the failing ASSERT below would return into that destructor and hang.
    if (!ended) settings_.stop->store(true);
    ASSERT_TRUE(ended) << "the download kept waiting on the handshake";
    auto r = download.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DownloadFailureKind::Transport);
    const std::string& text = r.error().text;
    // Either spelling is accepted because the wording comes from the network layer.
    EXPECT_TRUE(text.find("timeout") != std::string::npos || text.find("timed out") != std::string::npos) << text;
}

// A manifest larger than its bound is refused however its length is given.
TEST_F(UpdaterEndToEnd, AnOversizedManifestIsRefused) {
    const std::string path = "/desktop/stable/latest-github.json";
    // 81920 letters alone exceed the 65536-byte bound. The padding is still valid JSON under an
    // extra key, so the size is the only reason to refuse it.
    const std::string huge = manifest("0.3.0", "/a.bin", R"("padding": ")" + std::string(80 << 10, 'p') + R"(", )");
    // With an announced length the exact size appears in the message; a chunked manifest is cut
    // off while it is being read, when its full size is not known.
    const std::pair<CannedResponse, std::string> cases[] = {
        {{200, huge}, "The response from " + url(path) + " announces " + std::to_string(huge.size()) +
                          " bytes, more than the limit of 65536 bytes"},
        {{.status = 200, .body = huge, .chunked = true, .piece_size = 4096},
         "The response from " + url(path) + " exceeds the limit of 65536 bytes"},
    };
    for (const auto& [response, error] : cases) {
        server_->route(path, {response});
        auto r = desktop_check_for_update(settings_, accel_, "stable");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), error);
    }
}

// An artifact may take longer than the body wait as long as it keeps coming. The pauses alone add
// up past the wait, while each is a thirtieth of it: a loaded machine that stalls the server or the
// client for most of a second between two pieces does not pass for a silent source.
TEST_F(UpdaterEndToEnd, ASlowButSteadyDownloadIsNotCutOff) {
    settings_.body_timeout = std::chrono::milliseconds(3000);
    const std::size_t piece = 32 << 10;
    const auto pause = std::chrono::milliseconds(100);
    // 32 pieces leave 31 pauses, 3100 ms against a wait of 3000 ms. The assertion stops the test
    // from passing without meaning if the artifact, the piece or the pause changes.
    ASSERT_GT((shared_->artifact.size() / piece - 1) * pause, settings_.body_timeout);
    server_->route("/slow.bin", {{.status = 200, .body = shared_->artifact, .piece_size = piece, .piece_delay = pause}});
    const Update update{"0.3.0", "0.2.0", {}, url("/slow.bin"), shared_->signature};
    auto artifact = fetch(update);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().text;
    // Opening the descriptor through /proc needs no path for the file and starts reading at its
    // beginning, wherever the download left its own offset. This works on Linux only.
    EXPECT_EQ(read_bytes("/proc/self/fd/" + std::to_string(artifact->fd())), shared_->artifact);
}

// A server that trickles a byte at a time never lets the silence bound run out; the speed floor
// ends the download all the same, as a failure on the network, and the program stays as it was.
// The bound is thirty times the trickle's pause, so a stall of the loaded machine is no silence.
TEST_F(UpdaterEndToEnd, ATricklingServerEndsTheDownload) {
    settings_.body_timeout = std::chrono::milliseconds(3000);
    // One byte every 100 ms is about 10 bytes per second, roughly a hundredth of this floor, so
    // the margin does not depend on exact timing.
    settings_.download_min_speed = 1024;
    settings_.download_min_speed_window = std::chrono::seconds(1);
    server_->route("/desktop/preview/latest.json", {{200, manifest("0.3.0", "/a.bin")}});
    server_->route("/a.bin", {{.status = 200, .body = shared_->artifact, .piece_size = 1,
                               .piece_delay = std::chrono::milliseconds(100)}});
    auto installed = std::async(std::launch::async, [&] { return install("preview"); });
    // The trickle would last for days: past the cut-off the stop ends it, so the test fails, not hangs.
    const bool ended = installed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Also needed because the future's destructor waits for the install to end.
    if (!ended) settings_.stop->store(true);
    ASSERT_TRUE(ended) << "the trickle held the download";
    auto r = installed.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Request to " + url("/a.bin") + " failed: ")) << r.error();
    // The reason has to be the speed floor: a body wait that ran out would give the same beginning
    // of the message.
    EXPECT_NE(r.error().find("too slow"), std::string::npos) << r.error();
    EXPECT_FALSE(staged());
    EXPECT_EQ(read_bytes(executable_), "old build");
}

// A request waiting on a source that took the connection and never answers ends once the updater
// is stopped, as it is at exit, long before its waits run out.
TEST_F(UpdaterEndToEnd, AStoppedUpdaterEndsADownloadWaitingOnASilentSource) {
    // Optional so that the listener can be closed before the end of the scope. It is declared
    // ahead of the future, which is therefore destroyed first and joins its thread while the
    // listener and the update still exist.
    std::optional<vestral::testing::LoopbackListener> silent(std::in_place, 4);
    const Update update{"0.3.0", "0.2.0", {}, "https://" + silent->address() + "/a.bin", shared_->signature};

    auto download = std::async(std::launch::async, [&] { return fetch(update); });
    // Nothing waits for the download to have begun, so the stop may come before it connects or
    // while it is waiting. The flag stays set, and the same answer is expected either way.
    settings_.stop->store(true);
    const bool ended = download.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) silent.reset();  // refuses the waiting connection, so the download returns
    ASSERT_TRUE(ended) << "the download kept waiting after the stop";
    auto r = download.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DownloadFailureKind::Transport);
    // The text separates a stop from a wait that ran out, since both are reported as the same kind
    // of failure.
    EXPECT_NE(r.error().text.find("the transfer was stopped"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace vestral::desktop
