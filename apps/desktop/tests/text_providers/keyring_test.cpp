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

// A call that changes the keyring, with the lines the stand-in keyring notes as it is asked and
// as it answers.
struct Change {
    const char* name;
    std::expected<void, std::string> (*call)(platform::CredentialStore& store, const std::string& account);
    std::string asked, answered;
};

const Change kChanges[] = {
    {"Write", [](platform::CredentialStore& store, const std::string& account) { return store.write(kService, account, "key"); },
     "create\n", "created\n"},
    {"Removal", [](platform::CredentialStore& store, const std::string& account) { return store.remove(kService, account); },
     "delete\n", "deleted\n"},
};

void PrintTo(const Change& change, std::ostream* out) { *out << change.name; }

// A keyring that holds its answer to every save and removal, and a change begun on it that it holds.
class HeldChange : public ::testing::TestWithParam<Change> {
protected:
    PrivateKeyring keyring{"/usr/bin/python3 '" VESTRAL_TEST_SOURCE_DIR "/held_write.py'"};
    platform::LibsecretCredentialStore store;
    std::future<std::expected<void, std::string>> changing;

    std::string log() const { return vestral::testing::read_bytes(keyring.home / "write.log"); }
    void begin() {
        ASSERT_TRUE(PrivateKeyring::ready());
        changing = std::async(std::launch::async, [this] { return GetParam().call(store, "openai_compatible:work"); });
        for (int i = 0; i < 400 && log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(log(), GetParam().asked);
    }
};

// A token saved, or a key removed, just before the exit closes the store still takes effect:
// closing gives the change in progress its grace, and one asked for meanwhile fails at once
// instead of beginning.
TEST_P(HeldChange, ClosingLetsAChangeInProgressFinish) {
    ASSERT_NO_FATAL_FAILURE(begin());

    bool late_ended_at_once = false;
    std::expected<void, std::string> late;
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the closing below waits meanwhile
        auto asked = std::async(std::launch::async, [this] { return GetParam().call(store, "google:g"); });
        late_ended_at_once = asked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        ::kill(keyring.keyring_pid, SIGUSR1);  // answers the held calls
        late = asked.get();
    });
    store.close(std::chrono::minutes(1));
    releaser.join();
    EXPECT_TRUE(late_ended_at_once);
    EXPECT_FALSE(late);
    const auto changed = changing.get();
    EXPECT_TRUE(changed) << changed.error();
    EXPECT_EQ(log(), GetParam().asked + GetParam().answered);
}

// A change the keyring never answers holds the closing only for its grace, and is then ended.
TEST_P(HeldChange, ClosingEndsAChangeThatOutlastsItsGrace) {
    ASSERT_NO_FATAL_FAILURE(begin());

    auto closing = std::async(std::launch::async, [this] { store.close(std::chrono::milliseconds(100)); });
    const bool closed = closing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!closed) ::kill(keyring.keyring_pid, SIGUSR1);  // lets the change, and so the closing, end
    EXPECT_TRUE(closed) << "the closing waited for the change past its grace";
    const bool ended = changing.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!ended) ::kill(keyring.keyring_pid, SIGUSR1);  // answers it, so it cannot pass as ended
    EXPECT_TRUE(ended) << "the change goes on once the store is closed";
    EXPECT_FALSE(changing.get());
    EXPECT_EQ(log(), GetParam().asked);
}

INSTANTIATE_TEST_SUITE_P(SystemKeyring, HeldChange, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vestral::text_providers
