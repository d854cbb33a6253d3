// PUT /v1/config against other writers of config.json: the desktop's own changes, made under the
// default-selection lock from other threads and other processes, are never lost, and a PUT
// changes only the keys it carries.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/engine_config.h"
#include "json/reader.h"
#include "kernel_client.h"
#include "kernel_fixture.h"
#include "model_store/selection_lock.h"
#include "small_disk.h"
#include "test_support.h"

extern "C" char** environ;

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;
using vestral::testing::SmallDisk;
using vestral::testing::TempDir;
using namespace vestral::kernel::testing;

KernelState state_for(const fs::path& home) {
    KernelState state;
    state.options.backend = "native";
    state.home = home;
    return state;
}

// A desktop-side change: read, add one hot word, write, all under the lock, as the desktop does.
void add_hotword(const fs::path& home, const std::string& word) {
    auto lock = model_store::lock_default_selection(home);
    ASSERT_TRUE(lock);
    auto document = config::load_engine_config(home);
    ASSERT_TRUE(document);
    document->preferences.hotwords.push_back(word);
    ASSERT_TRUE(config::save_engine_config(home, *document));
}

std::vector<std::string> stored_hotwords(const fs::path& home) {
    auto document = config::load_engine_config(home);
    EXPECT_TRUE(document);
    return document ? document->preferences.hotwords : std::vector<std::string>{};
}

// Front-end PUTs that never name the hot words, alternating the language.
void put_languages(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string body = i % 2 ? R"({"preferences":{"language":"fr"}})" : R"({"language":"de","theme":"dark"})";
        RawReply reply = send_plain(port, {"PUT", "/v1/config", std::nullopt, std::nullopt, std::nullopt, body});
        ASSERT_EQ(reply.status, 200u) << reply.body;
    }
}

void expect_every_word(const fs::path& home, const std::vector<std::string>& words) {
    std::vector<std::string> stored = stored_hotwords(home);
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> expected = words;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected);
}

TEST(ConfigUpdate, APutKeepsTheKeysItDoesNotCarry) {
    TempDir dir;
    config::VestralConfigDocument document;
    document.preferences.hotword_boost = 2.5f;
    document.preferences.voice_id_embedder = config::VoiceIdEmbedder::Wespeaker;
    document.preferences.hotwords = {"Vestral"};
    ASSERT_TRUE(config::save_engine_config(dir.path(), document));
    RunningKernel kernel(state_for(dir.path()));

    RawReply put = send_plain(kernel.port(), {"PUT", "/v1/config", std::nullopt, std::nullopt, std::nullopt,
                                              R"({"preferences":{"language":"fr","diarize":true}})"});
    ASSERT_EQ(put.status, 200u) << put.body;
    auto stored = config::load_engine_config(dir.path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->preferences.language, "fr");
    EXPECT_TRUE(stored->preferences.diarize);
    EXPECT_EQ(stored->preferences.hotword_boost, 2.5f);
    EXPECT_EQ(stored->preferences.voice_id_embedder, config::VoiceIdEmbedder::Wespeaker);
    EXPECT_EQ(stored->preferences.hotwords, std::vector<std::string>{"Vestral"});

    // A sent null clears an optional key; a refused key changes nothing at all.
    ASSERT_EQ(send_plain(kernel.port(), {"PUT", "/v1/config", std::nullopt, std::nullopt, std::nullopt,
                                         R"({"hotword_boost":null})"}).status,
              200u);
    EXPECT_EQ(send_plain(kernel.port(), {"PUT", "/v1/config", std::nullopt, std::nullopt, std::nullopt,
                                         R"({"language":"de","diarize":"yes"})"}).status,
              400u);
    stored = config::load_engine_config(dir.path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->preferences.hotword_boost, std::nullopt);
    EXPECT_EQ(stored->preferences.language, "fr");
    EXPECT_EQ(stored->preferences.voice_id_embedder, config::VoiceIdEmbedder::Wespeaker);
}

// A body the kernel would store but not honour, or not store at all, is refused and the file is
// left as it was.
TEST(ConfigUpdate, RefusesWhatItCouldNotKeep) {
    TempDir dir;
    config::VestralConfigDocument document;
    document.preferences.language = "fr";
    document.preferences.max_media_duration_seconds = 600;
    ASSERT_TRUE(config::save_engine_config(dir.path(), document));
    const std::string before = vestral::testing::read_bytes(dir.path() / "config.json");
    RunningKernel kernel(state_for(dir.path()));
    // The desktop's reader would refuse the whole record, in these words.
    const std::string kBlankQuant = "quant_preference.quant must be a non-empty string when mode is pinned.";
    const struct {
        std::string body;
        std::string error;
    } cases[] = {
        {R"({"max_media_duration_seconds":0})", "Invalid preference 'max_media_duration_seconds': must be at least 1 second"},
        {R"({"preferences":{"language":"de","realtime_idle_timeout_seconds":0}})",
         "Invalid preference 'realtime_idle_timeout_seconds': must be at least 1 second"},
        {R"({"preferences":"de"})", "preferences body must be a JSON object"},
        {R"({"preferences":null,"language":"de"})", "preferences body must be a JSON object"},
        {R"({"quant_preference":{"mode":"pinned","quant":""}})", kBlankQuant},
        {R"({"preferences":{"language":"de","quant_preference":{"mode":"pinned","quant":" \t\u3000"}}})", kBlankQuant},
    };
    for (const auto& c : cases) {
        RawReply reply = send_plain(kernel.port(), {"PUT", "/v1/config", std::nullopt, std::nullopt, std::nullopt, c.body});
        EXPECT_EQ(reply.status, 400u) << c.body << ": " << reply.body;
        EXPECT_NE(reply.body.find(c.error), std::string::npos) << c.body << ": " << reply.body;
        EXPECT_EQ(vestral::testing::read_bytes(dir.path() / "config.json"), before) << c.body;
    }
    RawReply one = send_plain(kernel.port(), {"PUT", "/v1/config", std::nullopt, std::nullopt, std::nullopt,
                                              R"({"max_media_duration_seconds":1})"});
    ASSERT_EQ(one.status, 200u) << one.body;
    auto stored = config::load_engine_config(dir.path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->preferences.max_media_duration_seconds, 1u);
    EXPECT_EQ(stored->preferences.language, "fr");

    // Only a write is refused: a file written by hand with a blank pinned quant still loads.
    vestral::testing::write_bytes(dir.path() / "config.json", R"({"preferences":{"quant_preference":{"mode":"pinned","quant":""}}})");
    RawReply read = send_plain(kernel.port(), {"GET", "/v1/config", std::nullopt, std::nullopt, std::nullopt, ""});
    EXPECT_EQ(read.status, 200u) << read.body;
}

// A disk with no room left for config.json is no fault of the request's: the store's answer to a
// full disk, naming the home and the system's reason, and the stored preferences stay.
TEST(ConfigUpdate, AFullDiskIsInsufficientStorage) {
    vestral::testing::with_own_mounts([] {
        TempDir dir;
        const fs::path home = dir / "home";
        SmallDisk disk(home, "size=4m");
        ASSERT_TRUE(disk.mounted) << std::strerror(errno);
        RunningKernel kernel(state_for(home));
        ASSERT_NO_FATAL_FAILURE(put_languages(kernel.port(), 1));
        const std::string before = vestral::testing::read_bytes(home / "config.json");
        ASSERT_TRUE(disk.leave_inodes(0)) << std::strerror(errno);
        RawReply reply = send_plain(kernel.port(), {"PUT", "/v1/config", std::nullopt, std::nullopt, std::nullopt, R"({"language":"fr"})"});
        EXPECT_EQ(reply.status, 507u) << reply.body;
        EXPECT_NE(reply.body.find("Insufficient free disk space under '" + home.string() + "'"), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find(std::strerror(ENOSPC)), std::string::npos) << reply.body;
        EXPECT_EQ(vestral::testing::read_bytes(home / "config.json"), before);
    });
}

TEST(ConfigUpdate, ConcurrentDesktopThreadsLoseNothing) {
    TempDir dir;
    RunningKernel kernel(state_for(dir.path()));
    std::vector<std::string> words;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) add_hotword(dir.path(), "w" + std::to_string(t) + "-" + std::to_string(i));
        });
        for (int i = 0; i < 25; ++i) words.push_back("w" + std::to_string(t) + "-" + std::to_string(i));
    }
    for (int t = 0; t < 2; ++t) threads.emplace_back([&] { put_languages(kernel.port(), 150); });
    for (auto& t : threads) t.join();
    expect_every_word(dir.path(), words);
}

// The test runs itself as each writer process, VESTRAL_TEST_CONFIG_WRITER naming the home and the
// word prefix, so the writers are no tests of their own.
TEST(ConfigUpdate, ConcurrentDesktopProcessesLoseNothing) {
    if (const char* writer = std::getenv("VESTRAL_TEST_CONFIG_WRITER")) {
        const std::string text(writer);
        const std::size_t bar = text.find('|');
        for (int i = 0; i < 25; ++i) add_hotword(text.substr(0, bar), text.substr(bar + 1) + std::to_string(i));
        return;
    }
    TempDir dir;
    RunningKernel kernel(state_for(dir.path()));
    std::vector<pid_t> writers;
    std::vector<std::string> words;
    for (int p = 0; p < 3; ++p) {
        const std::string prefix = "p" + std::to_string(p) + "-";
        for (int i = 0; i < 25; ++i) words.push_back(prefix + std::to_string(i));
        std::string env = "VESTRAL_TEST_CONFIG_WRITER=" + dir.path().string() + "|" + prefix;
        std::string filter = "--gtest_filter=ConfigUpdate.ConcurrentDesktopProcessesLoseNothing";
        char exe[] = "/proc/self/exe";
        char* argv[] = {exe, filter.data(), nullptr};
        std::vector<char*> envp{env.data()};
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        envp.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);
        writers.push_back(pid);
    }
    put_languages(kernel.port(), 200);
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    expect_every_word(dir.path(), words);
}

}  // namespace
}  // namespace vestral::kernel
