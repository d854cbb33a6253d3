// The sweep of scratch entries left by benchmark runs that were killed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shared/scratch_path.h"

namespace {

namespace fs = std::filesystem;

// A pid whose process is gone: a child that exits at once, reaped.
pid_t dead_pid() {
    const pid_t child = ::fork();
    // _exit leaves without running exit handlers or flushing stdio buffers copied from the parent,
    // so the child prints nothing twice.
    if (child == 0) ::_exit(0);
    // An exited child stays a zombie until it is waited for, and kill(pid, 0) still succeeds on a
    // zombie, so without the wait the sweep would keep its entries.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(ScratchPath, TheSweepRemovesOnlyTheEntriesOfRunsThatAreGone) {
    // mkdtemp replaces the XXXXXX inside this string, so dir is built from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "scratch-sweep-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const std::string dead = std::to_string(dead_pid()), live = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool folder;
        bool kept;
    };
    const Case cases[] = {
        {"vestral-bench-" + dead + "-qwen-q8_0.gguf", false, false},
        {"vestral-bench-" + dead + "-upload", true, false},
        {"vestral-bench-" + live + "-qwen-q8_0.gguf", false, true},
        {"vestral-bench-" + dead, false, true},               // no name after the pid
        {"vestral-bench-qwen-" + dead + ".gguf", false, true},  // not a scratch name
        {"other-" + dead + "-pack.gguf", false, true},
    };
    for (const Case& c : cases) {
        if (c.folder) {
            // A folder with a file in it can only go if the sweep deletes recursively.
            fs::create_directory(dir / c.name);
            std::ofstream(dir / c.name / "media.bin") << "x";
        } else {
            std::ofstream(dir / c.name) << "x";
        }
    }
    // Called directly because scratch_path sweeps just once per process, and only the temp
    // directory itself.
    bench::remove_dead_runs_scratch(dir);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
    fs::remove_all(dir);
}

TEST(ScratchPath, APathCarriesThisRunsPid) {
    EXPECT_EQ(bench::scratch_path("cohere.gguf").filename().string(), "vestral-bench-" + std::to_string(::getpid()) + "-cohere.gguf");
    // Reading the pid back stops at the dash after it, so the rest of the name does not matter.
    EXPECT_EQ(bench::scratch_owner(bench::scratch_path("cohere.gguf").filename().string()), ::getpid());
}

}  // namespace
