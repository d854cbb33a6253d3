#pragma once
// A private session bus with gnome-keyring's secret service, for tests of the real credential
// store: HOME, VESTRAL_HOME and XDG_DATA_HOME point into a folder of its own, so a test can read a
// secret back with secret-tool and look for it in every file under the home.
#include <libsecret/secret.h>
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

// One session bus for the whole test program: the process keeps its bus connection, so a bus
// of each test's own would leave the later tests on a closed connection.
class SessionBus {
public:
    SessionBus() {
        auto [ok, address] = shell("dbus-daemon --session --fork --print-address=1 --print-pid=3 3>'" + dir.path().string() + "/bus.pid'");
        while (!address.empty() && address.back() == '\n') address.pop_back();
        pid = std::stoi(read_bytes(dir / "bus.pid"));
        env.emplace("DBUS_SESSION_BUS_ADDRESS", address);
    }
    ~SessionBus() { ::kill(pid, SIGTERM); }
    static SessionBus& started() {
        static SessionBus bus;
        return bus;
    }

private:
    TempDir dir;
    std::optional<ScopedEnv> env;
    int pid = 0;
};

class PrivateKeyring {
public:
    // The secret service is gnome-keyring's, unlocked, unless a test names a stand-in to start.
    explicit PrivateKeyring(const std::string& service = "printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets") {
        SessionBus::started();
        const std::string dir = home.path().string();
        shell(service + " >/dev/null 2>&1 & echo $! >'" + dir + "/keyring.pid'");
        keyring_pid = std::stoi(read_bytes(home / "keyring.pid"));
        for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The next keyring starts once this one has left the bus, and the process asks it afresh.
    ~PrivateKeyring() {
        secret_service_disconnect();
        if (keyring_pid > 0) ::kill(keyring_pid, SIGTERM);
        for (int i = 0; i < 100 && ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    int keyring_pid = 0;
};

}  // namespace vestral::testing
