// The kernel executable run by hand: its usage, and a launch on a port the system chooses.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "kernel_client.h"
#include "kernel_process.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

TEST(KernelExecutable, HelpPrintsTheUsageAndSucceeds) {
    vestral::testing::TempDir dir;
    for (const char* flag : {"--help", "-h"}) {
        Child child = start_kernel({flag}, dir.path().string());
        EXPECT_TRUE(read_line(child.out).starts_with("usage: vestral serve --addr")) << flag;
        ::close(child.out);
        EXPECT_EQ(wait_exit(child.pid), 0) << flag;
    }
    Child wrong = start_kernel({"bogus"}, dir.path().string());
    ::close(wrong.out);
    EXPECT_EQ(wait_exit(wrong.pid), 2);
}

TEST(KernelExecutable, PortZeroBindsAFreePortAndNamesIt) {
    vestral::testing::TempDir dir;
    Child child = start_kernel({"serve", "--addr", "127.0.0.1:0", "--backend", "native", "--no-model"}, dir.path().string());
    const std::string line = read_line(child.out);
    std::smatch m;
    // The "serving" line is the first line on standard output.
    if (std::regex_search(line, m, std::regex(R"(^vestral \S+ serving http://127\.0\.0\.1:(\d+) )"))) {
        const auto port = static_cast<uint16_t>(std::stoul(m[1]));
        EXPECT_NE(port, 0);
        EXPECT_EQ(send_plain(port, {"GET", "/health"}).status, 200u);
    } else {
        ADD_FAILURE() << line;
    }
    ::kill(child.pid, SIGTERM);
    wait_exit(child.pid);
    ::close(child.out);
}

TEST(KernelExecutable, AKilledKernelRestartsOnItsPortAtOnce) {
    vestral::testing::TempDir dir;
    ServingKernel first = serve_kernel({"--no-model"}, dir.path().string());
    ASSERT_NE(first.port, 0);
    // The kernel closes each connection first, so its side of the port sits in TIME-WAIT.
    ASSERT_EQ(send_plain(first.port, {"GET", "/health"}).status, 200u);
    ::kill(first.child.pid, SIGKILL);
    wait_exit(first.child.pid);
    ::close(first.child.out);
    const std::string addr = "127.0.0.1:" + std::to_string(first.port);
    Child second = start_kernel({"serve", "--addr", addr, "--backend", "native", "--no-model"}, dir.path().string());
    const std::string line = read_line(second.out);
    EXPECT_NE(line.find("serving http://" + addr + " "), std::string::npos) << line;
    EXPECT_EQ(send_plain(first.port, {"GET", "/health"}).status, 200u);
    stop(second);
}

}  // namespace
}  // namespace vestral::kernel
