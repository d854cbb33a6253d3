#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "config/engine_config.h"
#include "json/reader.h"
#include "json/record.h"
#include "model_store/selection_lock.h"
#include "platform/fake/recording_url_opener.h"
#include "sidecar/download_settings.h"
#include "sidecar/launch_plan.h"
#include "sidecar_fixture.h"

namespace vestral::sidecar {
namespace {

using testing::SidecarFixture;
using testing::put;

// The removal of this path fails once (the file stays), as a busy or locked file system would.
std::string g_fail_removal_once;

}  // namespace
}  // namespace vestral::sidecar

extern "C" int remove(const char* path) noexcept {
    static const auto real = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_NEXT, "remove"));
    auto& armed = vestral::sidecar::g_fail_removal_once;
    if (!armed.empty() && armed == path) {
        armed.clear();
        errno = EBUSY;
        return -1;
    }
    return real(path);
}

namespace vestral::sidecar {
namespace {

TEST(DownloadSettings, SourceIsParsedStoredAndReadBack) {
    SidecarFixture f;
    EXPECT_EQ(daemon_download_source().value(), "auto");
    ASSERT_TRUE(daemon_set_download_source("  China "));
    EXPECT_EQ(daemon_download_source().value(), "china");
    ASSERT_TRUE(daemon_set_download_source("hugging-face"));
    EXPECT_EQ(daemon_download_source().value(), "hf");
    std::string before = vestral::testing::read_bytes(f.home / "config.json");
    EXPECT_EQ(daemon_set_download_source(" modelscope ").error(), "Unsupported download source: modelscope");
    EXPECT_EQ(vestral::testing::read_bytes(f.home / "config.json"), before);
}

TEST(DownloadSettings, SourceChangeReadsTheDocumentUnderTheSelectionLock) {
    SidecarFixture f;
    ASSERT_TRUE(daemon_set_download_source("auto"));
    const auto other_models = f.dir.path() / "elsewhere";
    {
        auto locked = model_store::lock_default_selection(f.home);
        ASSERT_TRUE(locked);
        std::optional<model_store::DefaultSelectionLock> lock(std::move(*locked));
        std::thread change([] { EXPECT_TRUE(daemon_set_download_source("china")); });
        // Another writer changes a different field while the lock is held; the change above must
        // read the document only after it gets the lock, so this field survives.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto document = config::load_engine_config(f.home).value();
        document.engine.models_dir = other_models;
        ASSERT_TRUE(config::save_engine_config(f.home, document));
        lock.reset();
        change.join();
    }
    EXPECT_EQ(daemon_download_source().value(), "china");
    EXPECT_EQ(config::load_engine_config(f.home).value().engine.models_dir, other_models);
}

TEST(DownloadSettings, LegacyTokenFileMovesIntoTheCredentialStore) {
    SidecarFixture f;
    put(f.home / "desktop-hf-token", "  hf_legacyTokenValue \n");
    EXPECT_EQ(read_stored_hf_token(f.host), "hf_legacyTokenValue");
    EXPECT_FALSE(std::filesystem::exists(f.home / "desktop-hf-token"));
    EXPECT_EQ(f.credentials.read(std::string(kHfTokenService), std::string(kHfTokenAccount)).value(),
              std::optional<std::string>("hf_legacyTokenValue"));
    EXPECT_EQ(hf_token_environment(f.host),
              (std::vector<std::pair<std::string, std::string>>{{"VESTRAL_HF_TOKEN", "hf_legacyTokenValue"}}));
}

// A file whose removal failed when its token moved is removed at a later read, and only once the
// credential store holds the token: a store that cannot take it leaves the file as the only copy.
TEST(DownloadSettings, ALeftoverLegacyFileGoesOnlyOnceTheStoreHoldsTheToken) {
    const std::string service(kHfTokenService);
    const std::string account(kHfTokenAccount);
    for (bool store_writable : {true, false}) {
        SCOPED_TRACE(store_writable ? "the store takes the token" : "the store refuses the token");
        SidecarFixture f;
        const auto legacy = f.home / "desktop-hf-token";
        put(legacy, "hf_leftover\n");
        if (!store_writable) f.credentials.fail_writes("store locked");
        g_fail_removal_once = legacy.string();
        EXPECT_EQ(read_stored_hf_token(f.host), "hf_leftover");
        EXPECT_TRUE(std::filesystem::exists(legacy));
        g_fail_removal_once.clear();
        EXPECT_EQ(read_stored_hf_token(f.host), "hf_leftover");
        EXPECT_EQ(std::filesystem::exists(legacy), !store_writable);
        EXPECT_EQ(f.credentials.read(service, account).value(),
                  store_writable ? std::optional<std::string>("hf_leftover") : std::nullopt);
        EXPECT_EQ(read_stored_hf_token(f.host), "hf_leftover");
    }
}

// A credential store that, at its first write, lets `meanwhile` run on another thread and waits
// a while for it to finish, as a set from the settings page racing a read would.
class InterleavingCredentials final : public platform::CredentialStore {
public:
    InterleavingCredentials(platform::CredentialStore& inner, std::function<void()> meanwhile)
        : inner_(inner), meanwhile_(std::move(meanwhile)) {}
    ~InterleavingCredentials() override { join(); }
    std::expected<std::optional<std::string>, std::string> read(const std::string& service,
                                                                const std::string& account) override {
        return inner_.read(service, account);
    }
    std::expected<void, std::string> write(const std::string& service, const std::string& account,
                                           const std::string& secret) override {
        if (meanwhile_) {
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            other_ = std::thread([run = std::exchange(meanwhile_, nullptr), done] {
                run();
                done->set_value();
            });
            finished.wait_for(std::chrono::milliseconds(500));
        }
        return inner_.write(service, account, secret);
    }
    std::expected<void, std::string> remove(const std::string& service, const std::string& account) override {
        return inner_.remove(service, account);
    }
    void join() {
        if (other_.joinable()) other_.join();
    }

private:
    platform::CredentialStore& inner_;
    std::function<void()> meanwhile_;
    std::thread other_;
};

// A set or clear while the legacy file's token is being moved keeps its value.
TEST(DownloadSettings, ASetDuringTheLegacyMoveIsKept) {
    for (const std::optional<std::string>& set : {std::optional<std::string>("hf_newerToken"), std::optional<std::string>()}) {
        SCOPED_TRACE(set.value_or("cleared"));
        SidecarFixture f;
        put(f.home / "desktop-hf-token", "hf_olderToken\n");
        InterleavingCredentials racing(f.credentials, [&] { EXPECT_TRUE(daemon_set_hf_token(f.host, set)); });
        SidecarHost reader = f.host;
        reader.credentials = &racing;
        read_stored_hf_token(reader);
        racing.join();
        EXPECT_EQ(f.credentials.read(std::string(kHfTokenService), std::string(kHfTokenAccount)).value(), set);
        EXPECT_EQ(read_stored_hf_token(f.host), set);
        EXPECT_FALSE(std::filesystem::exists(f.home / "desktop-hf-token"));
    }
}

TEST(DownloadSettings, BlankTokensClearAndLegacyBlanksCountAsNone) {
    SidecarFixture f;
    put(f.home / "desktop-hf-token", "   ");
    EXPECT_FALSE(daemon_hf_token_present(f.host));
    ASSERT_TRUE(daemon_set_hf_token(f.host, std::string(" hf_abc ")));
    EXPECT_TRUE(daemon_hf_token_present(f.host));
    EXPECT_FALSE(std::filesystem::exists(f.home / "desktop-hf-token"));
    ASSERT_TRUE(daemon_set_hf_token(f.host, std::string("  ")));
    EXPECT_FALSE(daemon_hf_token_present(f.host));
    f.credentials.fail_writes("store locked");
    EXPECT_EQ(daemon_set_hf_token(f.host, std::string("t")).error(), "store locked");
}

// With the store out of reach, a clear still removes the plain-text copy, which would otherwise
// keep reaching the kernel; a set that could not be stored keeps it, the only copy there is.
TEST(DownloadSettings, AClearRemovesThePlainTextCopyEvenWhenTheStoreFails) {
    for (const std::optional<std::string>& set : {std::optional<std::string>(), std::optional<std::string>("hf_newerToken")}) {
        SCOPED_TRACE(set.value_or("cleared"));
        SidecarFixture f;
        const auto legacy = f.home / "desktop-hf-token";
        put(legacy, "hf_plainToken\n");
        f.credentials.fail_reads("store locked");
        f.credentials.fail_writes("store locked");
        EXPECT_EQ(daemon_set_hf_token(f.host, set).error(), "store locked");
        EXPECT_EQ(std::filesystem::exists(legacy), set.has_value());
        EXPECT_EQ(read_stored_hf_token(f.host), set ? std::optional<std::string>("hf_plainToken") : std::nullopt);
    }
}

// The kernel gets the token in its environment and sends it in a header line: one too long for
// that, or with a control character inside, is refused without being echoed, and the saved one
// stays. One that an earlier build stored stays where it is but never reaches the kernel.
TEST(DownloadSettings, ATokenTooLongOrWithAControlCharacterIsRefused) {
    const std::string service(kHfTokenService);
    const std::string account(kHfTokenAccount);
    const std::string longest(16384, 't');
    using namespace std::string_literals;
    for (const std::string& bad : {"hf_a\nhf_b"s, "hf_a\r\nX-Other: 1"s, "hf_a\x01" "b"s, "hf_a\0b"s, longest + "t"}) {
        SCOPED_TRACE(json::to_text(bad.substr(0, 20)));
        SidecarFixture f;
        ASSERT_TRUE(daemon_set_hf_token(f.host, std::string("hf_good")));
        EXPECT_EQ(daemon_set_hf_token(f.host, bad).error(),
                  "The access token must be at most 16,384 bytes, without line breaks or other control characters.");
        EXPECT_EQ(read_stored_hf_token(f.host), "hf_good");

        f.credentials.write(service, account, bad).value();
        EXPECT_FALSE(daemon_hf_token_present(f.host));
        EXPECT_TRUE(hf_token_environment(f.host).empty());
        EXPECT_EQ(f.credentials.read(service, account).value(), std::optional<std::string>(bad));

        f.credentials.remove(service, account).value();
        put(f.home / "desktop-hf-token", bad);
        EXPECT_TRUE(hf_token_environment(f.host).empty());
        EXPECT_TRUE(std::filesystem::exists(f.home / "desktop-hf-token"));
        EXPECT_EQ(f.credentials.read(service, account).value(), std::nullopt);
    }
    SidecarFixture f;
    ASSERT_TRUE(daemon_set_hf_token(f.host, longest));
    EXPECT_EQ(read_stored_hf_token(f.host), longest);
}

TEST(DownloadSettings, OnlyTheTwoShippedDocumentsAreServed) {
    SidecarFixture f;
    f.host.resource_dir = f.dir.path() / "res";
    put(*f.host.resource_dir / "ACKNOWLEDGMENTS.md", "thanks");
    EXPECT_EQ(read_bundled_doc(f.host, "ACKNOWLEDGMENTS.md").value(), "thanks");
    EXPECT_EQ(read_bundled_doc(f.host, "acknowledgments.md").error(), "Unknown bundled document: acknowledgments.md");
    EXPECT_TRUE(read_bundled_doc(f.host, "THIRD-PARTY-LICENSES.md").error().starts_with(
        "Bundled document 'THIRD-PARTY-LICENSES.md' was not found. "));
}

// Shows the document itself in its folder; a handler's failure is the command's error.
class FailingOpener final : public platform::UrlOpener {
public:
    std::expected<void, std::string> open_url(const std::string&) override { return std::unexpected("no handler"); }
    std::expected<void, std::string> reveal(const std::filesystem::path&) override {
        return std::unexpected("no file manager on the bus");
    }
};

TEST(DownloadSettings, RevealAndLogFolderGoThroughTheDesktopHandlers) {
    SidecarFixture f;
    f.host.resource_dir = f.dir.path() / "res";
    put(*f.host.resource_dir / "ACKNOWLEDGMENTS.md", "thanks");
    auto recording = std::make_shared<platform::RecordingUrlOpener>();
    f.host.file_manager = recording;
    ASSERT_TRUE(reveal_bundled_doc(f.host, "ACKNOWLEDGMENTS.md"));
    EXPECT_EQ(recording->revealed(), std::vector<std::string>{(*f.host.resource_dir / "ACKNOWLEDGMENTS.md").string()});

    f.host.file_manager = std::make_shared<FailingOpener>();
    EXPECT_EQ(reveal_bundled_doc(f.host, "ACKNOWLEDGMENTS.md").error(),
              "Could not reveal bundled document 'ACKNOWLEDGMENTS.md': no file manager on the bus");
    EXPECT_EQ(open_log_directory(f.host).error(), "Could not open log directory: no handler");
}

// The build prepares the resource folder the application finds beside bin/.
TEST(DownloadSettings, TheBuildShipsTheDocumentsAndTheProvenance) {
    SidecarFixture f;
    f.host.resource_dir = VESTRAL_SHIPPED_DIR;
    EXPECT_TRUE(read_bundled_doc(f.host, "ACKNOWLEDGMENTS.md").value().starts_with("# Acknowledgments\n"));
    const std::string licenses = read_bundled_doc(f.host, "THIRD-PARTY-LICENSES.md").value();
    for (const char* package : {"## libssl3", "## libcurl4", "## libwebkit2gtk-4.1-0"}) {
        EXPECT_NE(licenses.find(package), std::string::npos) << package;
    }
    auto provenance = json::parse(bundled_core_provenance_json(f.host).value());
    ASSERT_TRUE(provenance);
    for (const char* key : {"desktop_version", "core_source", "core_ref", "generated_at"}) {
        ASSERT_NE(provenance->find(key), nullptr) << key;
        EXPECT_NE(provenance->find(key)->as_string(), nullptr) << key;
    }
    EXPECT_EQ(*provenance->find("desktop_version")->as_string(), "0.1.24");
}

TEST(DownloadSettings, CoreProvenanceIsReadUnchangedFromTheResources) {
    SidecarFixture f;
    f.host.resource_dir = f.dir.path() / "res";
    EXPECT_EQ(bundled_core_provenance_json(f.host).error(), "Bundled core-provenance.json was not found.");
    put(*f.host.resource_dir / "core-provenance.json", R"({"core_commit_short_sha": "abc1234"})");
    EXPECT_EQ(bundled_core_provenance_json(f.host).value(), R"({"core_commit_short_sha": "abc1234"})");
    put(*f.host.resource_dir / "core-provenance.json", "\xFF");
    EXPECT_EQ(bundled_core_provenance_json(f.host).error(),
              "Could not read bundled core-provenance.json '" + (*f.host.resource_dir / "core-provenance.json").string() +
                  "': stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace vestral::sidecar
