#pragma once
// A private X display (Xvfb) and D-Bus session bus for the tests that drive GTK, started by the
// test itself so it runs the same with or without a desktop, and stopped with it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" char** environ;

namespace vestral::testing {

class DisplaySession {
public:
    DisplaySession() {
        // Set before any other thread exists.
        const std::string display = ":" + start({"Xvfb", "-displayfd", "FD", "-screen", "0", "1920x1080x24", "-nolisten",
                                                 "tcp", "-noreset"},
                                                xvfb_);
        ::setenv("DISPLAY", display.c_str(), 1);
        const std::string bus = start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=FD"}, dbus_);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus helpers left running
    }
    ~DisplaySession() {
        for (pid_t pid : {dbus_, xvfb_}) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    DisplaySession(const DisplaySession&) = delete;
    DisplaySession& operator=(const DisplaySession&) = delete;

private:
    // Runs the program with "FD" replaced by a pipe's write end; returns the first line it writes there.
    static std::string start(std::vector<std::string> argv, pid_t& pid) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        for (auto& a : argv) {
            if (a == "FD") a = std::to_string(fds[1]);
            if (a == "--print-address=FD") a = "--print-address=" + std::to_string(fds[1]);
        }
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error(std::string("cannot start ") + args[0]);
        }
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        if (line.empty()) throw std::runtime_error(std::string(args[0]) + " did not report its address");
        return line;
    }

    pid_t xvfb_ = -1;
    pid_t dbus_ = -1;
};

}  // namespace vestral::testing

#include <gtk/gtk.h>

namespace vestral::testing {

// The process's display and bus, started on first use, with GTK initialised on this thread.
inline void ensure_gtk_display() {
    static DisplaySession session;
    static const bool initialised = gtk_init_check(nullptr, nullptr);
    if (!initialised) throw std::runtime_error("GTK could not open the test display");
    // GLib ends the process with SIGTERM when its session bus goes away; the session stops the
    // bus at exit, after the tests have passed (a file chooser connects to it).
    static GDBusConnection* const bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
}

// Runs the default main context until `done` or a generous safety limit of iterations.
template <class Done>
void pump_main_loop(Done done) {
    for (int i = 0; i < 200000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace vestral::testing
