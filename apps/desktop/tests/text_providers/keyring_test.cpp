// The provider key in the session's real credential store: a private bus with gnome-keyring,
// read back with secret-tool, and found in no file under the home folder.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/credential_store_libsecret.h"
#include "test_support.h"
#include "text_providers/text_provider_commands.h"

namespace vestral::text_providers {
namespace {

// The output of a shell command, and whether it succeeded.
std::pair<bool, std::string> shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return {false, out};
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    return {::pclose(p) == 0, out};
}

class PrivateKeyring {
public:
    PrivateKeyring() {
        const std::string dir = home.path().string();
        auto [bus_ok, address] = shell("dbus-daemon --session --fork --print-address=1 --print-pid=3 3>'" + dir + "/bus.pid'");
        while (!address.empty() && address.back() == '\n') address.pop_back();
        bus_pid = std::stoi(vestral::testing::read_bytes(home / "bus.pid"));
        bus.emplace("DBUS_SESSION_BUS_ADDRESS", address);
        shell("printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & echo $! >'" + dir +
              "/keyring.pid'");
        keyring_pid = std::stoi(vestral::testing::read_bytes(home / "keyring.pid"));
        for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~PrivateKeyring() {
        if (keyring_pid > 0) ::kill(keyring_pid, SIGTERM);
        if (bus_pid > 0) ::kill(bus_pid, SIGTERM);
    }
    static bool ready() {
        return shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                     "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets")
                   .second.find("boolean true") != std::string::npos;
    }

    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv home_env{"HOME", home.path().string()};
    vestral::testing::ScopedEnv vestral_home{"VESTRAL_HOME", home.path().string()};
    vestral::testing::ScopedEnv data{"XDG_DATA_HOME", (home / "data").string()};
    std::optional<vestral::testing::ScopedEnv> bus;
    int bus_pid = 0;
    int keyring_pid = 0;
};

TEST(SystemKeyring, ProviderKeyLivesOnlyInTheKeyring) {
    PrivateKeyring keyring;
    ASSERT_TRUE(PrivateKeyring::ready());
    platform::LibsecretCredentialStore store;
    TextProviderBroker broker(store, TextProviderSettings{});
    const std::string secret = "sk-keyring-secret-42";
    auto saved = text_provider_set_credential("main", broker,
                                              {TextProvider::OpenaiCompatible, "work", secret, "https://api.example.com/v1"});
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(shell("secret-tool lookup service dev.vestral.desktop.text-provider account openai_compatible:work").second,
              R"({"secret":"sk-keyring-secret-42","allowed_endpoint":"https://api.example.com/v1/chat/completions"})");
    EXPECT_EQ(read_provider_credential(store, saved->credential_ref, TextProvider::OpenaiCompatible).value().secret, secret);
    // grep finds nothing (status 1), not even in the keyring's own file.
    EXPECT_EQ(shell("grep -rl '" + secret + "' '" + keyring.home.path().string() + "'; echo $?").second, "1\n");
    EXPECT_EQ(text_provider_delete_credential("main", broker, {saved->credential_ref}).value(), true);
    EXPECT_EQ(text_provider_delete_credential("main", broker, {saved->credential_ref}).value(), false);
    EXPECT_EQ(shell("secret-tool lookup service dev.vestral.desktop.text-provider account openai_compatible:work").second, "");
}

}  // namespace
}  // namespace vestral::text_providers
