#pragma once
// The X session of the dictation tests: a private Xvfb, the text target as the focused
// application, and xdotool and xclip as the user's hands.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../desktop_shell/display_session.h"

namespace vestral::dictation::testing {

inline void ensure_x_session() { static vestral::testing::DisplaySession session; }

// Runs a command line through the shell; its standard output.
inline std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

inline void xdotool(const std::string& args) { (void)!std::system(("xdotool " + args).c_str()); }

// The clipboard's text, or its form `target` when one is named.
inline std::string clipboard_now(const std::string& target = "") {
    return shell_output("xclip -selection clipboard" + (target.empty() ? "" : " -t " + target) + " -o 2>/dev/null");
}

// Whether the clipboard answers with `text` (in its form `target`, when named) within `limit`.
inline bool clipboard_becomes(const std::string& text, std::chrono::milliseconds limit, const std::string& target = "") {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (clipboard_now(target) != text) {
        if (std::chrono::steady_clock::now() >= end) return false;
        ::usleep(20000);
    }
    return true;
}

// Puts `text` on the clipboard the way another application would (xclip keeps serving it), and
// waits until the clipboard answers with it.
inline void user_copies(const std::string& text) {
    (void)!std::system(("printf '%s' '" + text + "' | xclip -selection clipboard -i").c_str());
    for (int i = 0; i < 100 && clipboard_now() != text; ++i) ::usleep(20000);
}

// The memory of this process in use: what the clipboard keeps of a large content shows in it.
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct TargetKind {
    bool slow = false;  // takes a while over each key, as a busy application does
    bool deaf = false;  // never answers a ping, and prints "<ping>" for each
    bool late_once = false;  // prints its first ping so, answers it only after the next key
};

class TextTarget {
public:
    explicit TextTarget(TargetKind kind = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        char slow_flag[] = "--slow", deaf_flag[] = "--deaf", late_once_flag[] = "--late-once";
        std::vector<char*> argv{const_cast<char*>(VESTRAL_X11_TEXT_TARGET)};
        if (kind.slow) argv.push_back(slow_flag);
        if (kind.deaf) argv.push_back(deaf_flag);
        if (kind.late_once) argv.push_back(late_once_flag);
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        wait_for("ready\n");
        output_.erase(0, output_.find("ready\n") + 6);
    }
    ~TextTarget() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::kill(pid_, SIGCONT);  // one left hung ends too
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    TextTarget(const TextTarget&) = delete;
    TextTarget& operator=(const TextTarget&) = delete;

    // Stops or resumes the target's process: a hung application reads nothing, answers nothing.
    void hang(bool on) { ::kill(pid_, on ? SIGSTOP : SIGCONT); }
    // What the target printed once it contains `text`, or after a generous limit.
    std::string wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) read_some(50);
        return output_;
    }
    // What it printed within `quiet`.
    std::string settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
        const auto end = std::chrono::steady_clock::now() + quiet;
        while (std::chrono::steady_clock::now() < end) read_some(20);
        return output_;
    }

private:
    void read_some(int ms) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return;
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n > 0) output_.append(buf, static_cast<std::size_t>(n));
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

}  // namespace vestral::dictation::testing
