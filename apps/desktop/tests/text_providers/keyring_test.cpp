// The provider key in the session's real credential store: a private bus with gnome-keyring,
// read back with secret-tool, and found in no file under the home folder.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/credential_store_libsecret.h"
#include "private_keyring.h"
#include "text_providers/text_provider_commands.h"

namespace vestral::text_providers {
namespace {

using vestral::testing::PrivateKeyring;

TEST(SystemKeyring, ProviderKeyLivesOnlyInTheKeyring) {
    PrivateKeyring keyring;
    ASSERT_TRUE(PrivateKeyring::ready());
    platform::LibsecretCredentialStore store;
    TextProviderBroker broker(store, TextProviderSettings{});
    const std::string secret = "sk-keyring-secret-42";
    auto saved = text_provider_set_credential("main", broker,
                                              {TextProvider::OpenaiCompatible, "work", secret, "https://api.example.com/v1"});
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(PrivateKeyring::lookup("dev.vestral.desktop.text-provider", "openai_compatible:work"),
              R"({"secret":"sk-keyring-secret-42","allowed_endpoint":"https://api.example.com/v1/chat/completions"})");
    EXPECT_EQ(read_provider_credential(store, saved->credential_ref, TextProvider::OpenaiCompatible).value().secret, secret);
    EXPECT_FALSE(keyring.home_holds(secret));
    EXPECT_EQ(text_provider_delete_credential("main", broker, {saved->credential_ref}).value(), true);
    EXPECT_EQ(text_provider_delete_credential("main", broker, {saved->credential_ref}).value(), false);
    EXPECT_EQ(PrivateKeyring::lookup("dev.vestral.desktop.text-provider", "openai_compatible:work"), "");
}

// A keyring call waits on an unlock prompt for as long as nobody answers it. Closing the store, as
// the exit does, dismisses the prompt and ends the call; a later call fails without a new prompt.
TEST(SystemKeyring, ClosingEndsACallThatWaitsOnAnUnlockPrompt) {
    PrivateKeyring keyring("/usr/bin/python3 '" VESTRAL_TEST_SOURCE_DIR "/unanswered_unlock.py'");
    ASSERT_TRUE(PrivateKeyring::ready());
    const auto log = [&] { return vestral::testing::read_bytes(keyring.home / "unlock.log"); };
    platform::LibsecretCredentialStore store;
    auto waiting = std::async(std::launch::async, [&store] { return store.read("dev.vestral.desktop.text-provider", "google:g"); });
    for (int i = 0; i < 400 && log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(log(), "prompt\n");

    store.close();
    if (waiting.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ::kill(keyring.keyring_pid, SIGUSR1);  // lets the call end
        FAIL() << "the call still waits on the prompt";
    }
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(store.read("dev.vestral.desktop.text-provider", "google:g"));
    EXPECT_FALSE(store.write("dev.vestral.desktop.text-provider", "google:g", "key"));
    EXPECT_EQ(log(), "prompt\ndismiss\n");
}

constexpr const char* kService = "dev.vestral.desktop.text-provider";

// A keyring that holds its answer to every save, and a save begun on it that it holds.
struct HeldWrite {
    PrivateKeyring keyring{"/usr/bin/python3 '" VESTRAL_TEST_SOURCE_DIR "/held_write.py'"};
    platform::LibsecretCredentialStore store;
    std::future<std::expected<void, std::string>> writing;

    std::string log() const { return vestral::testing::read_bytes(keyring.home / "write.log"); }
    void begin() {
        ASSERT_TRUE(PrivateKeyring::ready());
        writing = std::async(std::launch::async, [this] { return store.write(kService, "openai_compatible:work", "key"); });
        for (int i = 0; i < 400 && log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(log(), "create\n");
    }
};

// A token saved just before the exit closes the store still lands: closing gives the write in
// progress its grace, and a write asked for meanwhile fails at once instead of beginning.
TEST(SystemKeyring, ClosingLetsAWriteInProgressFinish) {
    HeldWrite held;
    ASSERT_NO_FATAL_FAILURE(held.begin());
    auto& [keyring, store, writing] = held;

    bool late_ended_at_once = false;
    std::expected<void, std::string> late;
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the closing below waits meanwhile
        auto asked = std::async(std::launch::async, [&store] { return store.write(kService, "google:g", "late"); });
        late_ended_at_once = asked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        ::kill(keyring.keyring_pid, SIGUSR1);  // answers the held writes
        late = asked.get();
    });
    store.close(std::chrono::minutes(1));
    releaser.join();
    EXPECT_TRUE(late_ended_at_once);
    EXPECT_FALSE(late);
    const auto written = writing.get();
    EXPECT_TRUE(written) << written.error();
    EXPECT_EQ(held.log(), "create\ncreated\n");
}

// A write the keyring never answers holds the closing only for its grace, and is then ended.
TEST(SystemKeyring, ClosingEndsAWriteThatOutlastsItsGrace) {
    HeldWrite held;
    ASSERT_NO_FATAL_FAILURE(held.begin());
    auto& [keyring, store, writing] = held;

    auto closing = std::async(std::launch::async, [&store] { store.close(std::chrono::milliseconds(100)); });
    const bool closed = closing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!closed) ::kill(keyring.keyring_pid, SIGUSR1);  // lets the write, and so the closing, end
    EXPECT_TRUE(closed) << "the closing waited for the write past its grace";
    EXPECT_FALSE(writing.get());
    EXPECT_EQ(held.log(), "create\n");
}

}  // namespace
}  // namespace vestral::text_providers
