#pragma once
// The built kernel executable and other programs run as child processes by the kernel tests.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vestral::kernel::testing {

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output
};

// Starts the kernel executable with `args` and VESTRAL_HOME set to `home`; its standard error is
// appended to `error_log` when one is named.
Child start_kernel(std::vector<std::string> args, const std::string& home, const std::string& error_log = {});
// Any program, with VESTRAL_HOME set to `home` and standard error as with start_kernel;
// `kernel_executable` names the kernel for one that starts it in turn.
Child start_program(std::vector<std::string> argv, const std::string& home, const std::string& error_log = {});
std::string kernel_executable();
// The same with the tests' build of the kernel, which also reads the test-only variables.
Child start_test_kernel(std::vector<std::string> args, const std::string& home, const std::string& error_log = {});
std::string test_kernel_executable();
// The tests' kernel leading a process group of its own, as the desktop starts it: ending that
// group is how the desktop cancels a run.
Child start_test_kernel_group(std::vector<std::string> args, const std::string& home, const std::string& error_log = {});
// `serve` on a free loopback port with `model` ("--no-model" or "--model-pack <path>"); the
// port is read from the serving line (0 when the kernel did not report one); standard error as
// with start_kernel.
struct ServingKernel {
    Child child;
    std::uint16_t port = 0;
};
ServingKernel serve_kernel(const std::vector<std::string>& model, const std::string& home, const std::string& error_log = {});
// The same with the tests' build of the kernel, which also reads the test-only trust variables.
ServingKernel serve_test_kernel(const std::vector<std::string>& model, const std::string& home, const std::string& error_log = {});
void stop(Child& child);
// Stops the child on every way out of a test's scope (stop leaves a stopped child as it is).
struct StoppedOnExit {
    Child& child;
    ~StoppedOnExit() { stop(child); }
};

std::string read_line(int fd);
// The next line, none when it has not come within `cap` or the writer closed first.
std::optional<std::string> read_line_within(int fd, std::chrono::milliseconds cap);
int wait_exit(pid_t pid);

// Runs a program to its end; its exit code and standard output.
struct Ran {
    int exit_code = -1;
    std::string out;
};
Ran run_program(std::vector<std::string> argv);

}  // namespace vestral::kernel::testing
