// Runs the built application as a process: the parser-probe role's usage errors, and under a
// virtual display the real window start with its log lines, a second launch and a deep link.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using vestral::testing::read_bytes;
using vestral::testing::TempDir;

struct ProcessRun {
    int status = -1;
    std::string err;
};

// Runs the program with extra environment entries, waiting for it to end.
ProcessRun run_program(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::filesystem::path& err_file) {
    pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        freopen(err_file.c_str(), "w", stderr);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_bytes(err_file)};
}

TEST(ParserProbeRole, UsageErrorsExitTwoWithoutTouchingTheLog) {
    TempDir home;
    const std::string exe = VESTRAL_DESKTOP_EXE;
    const std::vector<std::string> env = {"VESTRAL_HOME=" + home.path().string()};
    ProcessRun missing = run_program({exe, "__vestral-gguf-c-parser-probe"}, env, home / "err");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "missing runtime-pack path for GGUF parser sandbox helper\n");
    ProcessRun extra = run_program({exe, "__vestral-gguf-c-parser-probe", "a.gguf", "b.gguf"}, env, home / "err");
    EXPECT_EQ(extra.status, 2);
    EXPECT_EQ(extra.err, "unexpected extra argument for GGUF parser sandbox helper\n");
    EXPECT_FALSE(std::filesystem::exists(home / "desktop.log"));
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

bool wait_for_log(const std::filesystem::path& log, const std::string& text, std::size_t times = 1) {
    for (int i = 0; i < 600; ++i) {
        if (std::filesystem::exists(log) && count_of(read_bytes(log), text) >= times) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The lines of a file the stand-in kernel wrote, once it exists.
std::vector<std::string> wait_for_lines(const std::filesystem::path& file) {
    for (int i = 0; i < 600 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> lines;
    std::string text = std::filesystem::exists(file) ? read_bytes(file) : "";
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Under a virtual display with the stand-in kernel, which records its arguments and environment:
// the start-up log lines in order, the proxy bypass inherited by the kernel, a second launch
// handing its install link over and ending, and a link the desktop opens through the handler
// entry the application registered reaching it the same way.
TEST(DesktopRole, WebViewStartsReachesTheDispatcherAndTakesSecondLaunches) {
    if (!std::filesystem::exists("/usr/bin/xvfb-run")) {
        vestral::testing::missing_reference_tool("xvfb-run");
        GTEST_SKIP() << "xvfb-run is not installed";
    }
    const bool gio = std::filesystem::exists("/usr/bin/gio");
    if (!gio) vestral::testing::missing_reference_tool("gio");
    TempDir home;
    TempDir runtime;
    // An installed layout, in a folder whose name needs quoting: the kernel beside the
    // application is the stand-in.
    TempDir install_root;
    const std::filesystem::path install = install_root / "Vestral Apps";
    std::filesystem::create_directories(install);
    const std::string exe = (install / "vestral-desktop").string();
    std::filesystem::copy_file(VESTRAL_DESKTOP_EXE, exe);
    std::filesystem::copy_file(VESTRAL_FAKE_KERNEL, install / "vestral");
    const auto kernel_record = home / "kernel-env";
    const std::vector<std::string> env = {"VESTRAL_HOME=" + home.path().string(),
                                          "XDG_RUNTIME_DIR=" + runtime.path().string(), "NO_AT_BRIDGE=1",
                                          "XDG_DATA_HOME=" + (home / "data").string(),
                                          "XDG_CONFIG_HOME=" + (home / "config").string()};
    const std::vector<std::string> kernel_env = {"FAKE_KERNEL_ENV_RECORD=" + kernel_record.string(),
                                                 "NO_PROXY= corp.example , ,LOCALHOST"};
    pid_t first = fork();
    if (first == 0) {
        setpgid(0, 0);
        unsetenv("no_proxy");
        for (const std::string& e : kernel_env) putenv(const_cast<char*>(e.c_str()));
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        freopen("/dev/null", "w", stderr);
        execl("/usr/bin/xvfb-run", "xvfb-run", "-a", exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto log = home / "desktop.log";
    bool ready = wait_for_log(log, "stage: frontend stage=first_screen_ready");

    ProcessRun second = ready ? run_program({exe, "vestral://install?model=whisper-small"}, env, home / "err2") : ProcessRun{};
    const std::string handed_over = "dictation: second launch attempt blocked by single-instance";
    bool delivered = ready && wait_for_log(log, handed_over);
    ProcessRun opened =
        delivered && gio ? run_program({"/usr/bin/gio", "open", "vestral://install?model=tiny"}, env, home / "err3") : ProcessRun{};
    bool opened_delivered = delivered && gio && wait_for_log(log, handed_over, 2);
    // The overlays report ready on their own schedule; wait for them before stopping the app.
    bool overlays = ready && wait_for_log(log, "stage: frontend stage=live_overlay_ready") &&
                    wait_for_log(log, "stage: frontend stage=dictation_overlay_ready");
    const std::vector<std::string> kernel = ready ? wait_for_lines(kernel_record) : std::vector<std::string>{};
    // The kernel names the application as its parent: the process that is running it.
    auto parent = std::find(kernel.begin(), kernel.end(), "arg: --parent-pid");
    // Its command line, not its executable's link: the application closes the rest of its /proc
    // entries to other processes.
    const std::string parent_program =
        parent != kernel.end() && parent + 1 != kernel.end() ? read_bytes("/proc/" + (parent + 1)->substr(5) + "/cmdline") : "";
    // SIGTERM to the application alone, as a session logout sends it: it quits as Quit does,
    // stopping the kernel and exiting 0 (xvfb-run passes the status on).
    const pid_t app_pid = parent != kernel.end() && parent + 1 != kernel.end() ? std::stoi((parent + 1)->substr(5)) : -1;
    const pid_t kernel_pid = !kernel.empty() && kernel.front().starts_with("pid: ") ? std::stoi(kernel.front().substr(5)) : -1;
    if (app_pid > 0) kill(app_pid, SIGTERM);
    int app_status = -1;
    bool ended = false;
    for (int i = 0; i < 400 && !ended; ++i) {
        ended = waitpid(first, &app_status, WNOHANG) == first;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const bool kernel_left_running = kernel_pid > 0 && kill(kernel_pid, 0) == 0;
    if (!ended) {
        kill(-first, SIGKILL);
        waitpid(first, nullptr, 0);
    }
    if (kernel_left_running) kill(kernel_pid, SIGKILL);

    ASSERT_TRUE(ready) << read_bytes(log);
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(delivered) << read_bytes(log);
    EXPECT_NE(read_bytes(home / "data" / "applications" / "dev.vestral.desktop-handler.desktop").find("\nExec=\"" + exe + "\" %u\n"),
              std::string::npos);
    if (gio) {
        EXPECT_EQ(opened.status, 0) << opened.err;
        EXPECT_TRUE(opened_delivered) << read_bytes(log);
    }
    ASSERT_FALSE(kernel.empty()) << "the kernel was not started\n" << read_bytes(log);
    EXPECT_TRUE(has(kernel, "arg: serve"));
    EXPECT_EQ(parent_program.substr(0, parent_program.find('\0')), exe);
    EXPECT_TRUE(has(kernel, "env: NO_PROXY=corp.example,LOCALHOST,127.0.0.1,::1"));
    EXPECT_TRUE(has(kernel, "env: no_proxy=localhost,127.0.0.1,::1"));
    const std::string text = read_bytes(log);
    std::size_t at = 0;
    for (const char* line : {"stage: app stage=main_entry", "system: os=", "gpu_adapters: ", "stage: app stage=setup_begin",
                             "stage: app stage=setup_window_chrome", "stage: app stage=setup_overlays",
                             "stage: app stage=setup_shell", "stage: app stage=setup_backend",
                             "stage: app stage=setup_complete", "stage: frontend stage=first_screen",
                             "dictation: second launch attempt blocked by single-instance"}) {
        std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
    EXPECT_TRUE(overlays) << text;
    ASSERT_TRUE(ended) << "SIGTERM did not end the application\n" << text;
    EXPECT_TRUE(WIFEXITED(app_status) && WEXITSTATUS(app_status) == 0) << app_status;
    EXPECT_FALSE(kernel_left_running);
    at = 0;
    for (const char* line : {"startup: SIGTERM received; quitting", "dictation: shutdown latched via exit_requested",
                             "dictation: tearing down sidecar supervisor"}) {
        std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
}

}  // namespace

namespace {

TEST(ReleaseBuild, CarriesNoTestBridge) {
    const std::string binary = read_bytes(VESTRAL_DESKTOP_EXE);
    ASSERT_FALSE(binary.empty());
    EXPECT_EQ(binary.find("missing or unknown bridge token"), std::string::npos);
    EXPECT_EQ(binary.find("/control"), std::string::npos);
}

}  // namespace
