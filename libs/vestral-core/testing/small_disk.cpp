#include "small_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace vestral::testing {

bool SmallDisk::fill() const {
    const int fd = ::open((at / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(65536, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
        while (::write(fd, block.data(), size) > 0) {
        }
    }
    ::close(fd);
    return true;
}

namespace {

// Set to 1 in the run of the program that runs the body.
constexpr const char* kInOwnMounts = "VESTRAL_TEST_IN_OWN_MOUNTS";

// How that run ends; none is gtest's own, so a run that never reached the body is told apart.
enum Outcome : int { kPassed = 40, kFailed, kSkipped, kNoNamespace };

bool in_own_mounts() {
    const char* set = std::getenv(kInOwnMounts);
    return set != nullptr && std::string_view(set) == "1";
}

// Makes only the calls a forked child of a threaded program may make.
bool write_all(const char* path, std::string_view text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// A mount namespace of the child's own, inside a user namespace of its own where the child may
// not make one outright; its mounts reach no other.
bool enter_own_mounts(const std::string& uid_map, const std::string& gid_map) {
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        if (!write_all("/proc/self/setgroups", "deny") || !write_all("/proc/self/uid_map", uid_map) ||
            !write_all("/proc/self/gid_map", gid_map)) {
            return false;
        }
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Not gtest's variables that would make the run write the caller's report or skip the test.
bool passed_on(std::string_view variable) {
    const std::string_view name = variable.substr(0, variable.find('='));
    for (std::string_view dropped : {"GTEST_OUTPUT", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE", kInOwnMounts}) {
        if (name == dropped) return false;
    }
    return true;
}

int run_in_own_mounts() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args{"/proc/self/exe",
                                  std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    std::vector<std::string> variables{std::string(kInOwnMounts) + "=1"};
    for (char** v = environ; *v != nullptr; ++v) {
        if (passed_on(*v)) variables.emplace_back(*v);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
    const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";

    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!enter_own_mounts(uid_map, gid_map)) ::_exit(kNoNamespace);
        ::execve("/proc/self/exe", argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void with_own_mounts(const std::function<void()>& body) {
    if (in_own_mounts()) {
        body();
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? kFailed : ::testing::Test::IsSkipped() ? kSkipped : kPassed);
    }
    switch (const int outcome = run_in_own_mounts()) {
        case kPassed: return;
        case kSkipped: GTEST_SKIP() << "skipped in its own mounts (see above)";
        case kNoNamespace:
            if (under_ci()) {
                FAIL() << "no mount namespace can be made here, and under CI=true the test cannot be skipped";
            }
            GTEST_SKIP() << "no mount namespace can be made here";
        default: FAIL() << "the test in its own mounts ended with " << outcome << " (its run above tells why)";
    }
}

}  // namespace vestral::testing
