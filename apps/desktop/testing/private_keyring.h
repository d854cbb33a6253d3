#pragma once
// A private session bus with gnome-keyring's secret service, for tests of the real credential
// store: HOME, VESTRAL_HOME and XDG_DATA_HOME point into a folder of its own, so a test can read a
// secret back with secret-tool and look for it in every file under the home.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "test_support.h"

namespace vestral::testing {

// The output of a shell command, and whether it succeeded.
inline std::pair<bool, std::string> shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return {false, out};
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    return {::pclose(p) == 0, out};
}

class PrivateKeyring {
public:
    // The secret service is gnome-keyring's, unlocked, unless a test names a stand-in to start.
    explicit PrivateKeyring(const std::string& service = "printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets") {
        const std::string dir = home.path().string();
        auto [bus_ok, address] = shell("dbus-daemon --session --fork --print-address=1 --print-pid=3 3>'" + dir + "/bus.pid'");
        while (!address.empty() && address.back() == '\n') address.pop_back();
        bus_pid = std::stoi(read_bytes(home / "bus.pid"));
        bus.emplace("DBUS_SESSION_BUS_ADDRESS", address);
        shell(service + " >/dev/null 2>&1 & echo $! >'" + dir + "/keyring.pid'");
        keyring_pid = std::stoi(read_bytes(home / "keyring.pid"));
        for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~PrivateKeyring() {
        if (keyring_pid > 0) ::kill(keyring_pid, SIGTERM);
        if (bus_pid > 0) ::kill(bus_pid, SIGTERM);
    }
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    static bool ready() {
        return shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                     "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets")
                   .second.find("boolean true") != std::string::npos;
    }

    // The secret stored under the service and account, empty when there is none.
    static std::string lookup(const std::string& service, const std::string& account) {
        return shell("secret-tool lookup service '" + service + "' account '" + account + "'").second;
    }

    // Whether any file under the home holds the text, the keyring's own file included.
    bool home_holds(const std::string& text) const {
        return shell("grep -rlF -- '" + text + "' '" + home.path().string() + "'; echo $?").second != "1\n";
    }

    TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    ScopedEnv vestral_home{"VESTRAL_HOME", home.path().string()};
    ScopedEnv data{"XDG_DATA_HOME", (home / "data").string()};
    std::optional<ScopedEnv> bus;
    int bus_pid = 0;
    int keyring_pid = 0;
};

}  // namespace vestral::testing
