// The relaunch after an update, end to end: a copy of a small program stages a new program file as
// its update, moves it over its own running file as the updater does and restarts, and the new
// file is what runs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/piped_spawn.h"
#include "test_support.h"
#include "updater/update_install.h"
#include "updater_fixture.h"

extern char** environ;

namespace vestral::desktop {
namespace {

using vestral::testing::read_bytes;
using vestral::testing::ScopedEnv;
using vestral::testing::TempDir;
using vestral::testing::write_bytes;

TEST(RelaunchAfterUpdate, TheNewProgramFileRunsInPlaceOfTheReplacedOne) {
    TempDir dir;
    ScopedEnv home("VESTRAL_HOME", (dir / "home").string());
    const auto program = dir / "vestral-desktop";
    std::filesystem::copy_file(VESTRAL_RELAUNCH_PROBE, program);
    const std::string update = "#!/bin/sh\necho \"new program $0 $*\"\n";
    write_bytes(dir / "update", update);
    const auto key = desktop::testing::make_minisign_key(dir.path(), "release");

    std::string arg0 = program.string(), source = (dir / "update").string(), public_key = key.public_line,
                signature = desktop::testing::sign_with_minisign(key, update), flag = "--minimized";
    char* argv[] = {arg0.data(), source.data(), public_key.data(), signature.data(), flag.data(), nullptr};
    auto child = spawn_piped(arg0.c_str(), argv, environ, ChildGroup::Own, ParentLink::Ends);
    ASSERT_TRUE(child);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child->out.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    int status = -1;
    ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
    EXPECT_EQ(out, "new program " + program.string() + " --minimized\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_bytes(program), update);
    EXPECT_FALSE(std::filesystem::exists(staged_update_path(program)));
}

}  // namespace
}  // namespace vestral::desktop
