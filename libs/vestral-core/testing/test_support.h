#pragma once
// Helpers shared by the engine library's tests.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::testing {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or with nullopt, removes) an environment variable and restores it on scope exit.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

void write_bytes(const std::filesystem::path& path, const std::string& bytes);

// The shared test data folder `name` (e.g. "tiny-whisper") in a shared/fixtures folder of
// `start` or one of its parents; none when no such folder exists.
std::optional<std::filesystem::path> find_shared_fixture(std::string_view name, std::filesystem::path start);
std::string read_bytes(const std::filesystem::path& path);
// Threads of this process whose name begins with `prefix` (names are cut at 15 characters).
std::size_t threads_named(std::string_view prefix);

// The folder `command` writes (given the folder as its last argument), made once for each command
// and content of the files `inputs` (the scripts behind it) and kept in the system temp folder under
// `prefix`, so the test processes share it: ctest runs every test in a process of its own, and
// torch takes seconds to start. Processes asking at once run the command once (the others wait
// for it), and the files in the command and `inputs` count by file name and content (`inputs` in any
// order), not by the folder they are in, so every checkout of the sources shares the folder. It is
// renamed into place whole, so a folder under its name is complete. Empty when the command fails.
std::filesystem::path folder_made_once(std::string_view prefix, const std::string& command,
                                       const std::vector<std::filesystem::path>& inputs);

// The folder `write` makes (given the path to make) in this process, made once for this build of the
// test program and the files below `inputs` (files or folders) and kept in the build tree's
// test-cache/, so the test processes share what one of them wrote; empty when `write` returns false.
// Tests read it and never write into it.
std::filesystem::path folder_written_once(std::string_view prefix, const std::vector<std::filesystem::path>& inputs,
                                          const std::function<bool(const std::filesystem::path&)>& write);

// Whether /usr/bin/python3 finds each of the Python modules `modules` (e.g. "torch"). It looks them up
// without importing them: importing torch takes a second, and many test processes ask. A missing
// module is reported through missing_reference_tool, so under CI it fails the asking test.
bool python_modules_installed(const std::vector<std::string>& modules);

// Whether the tests run under CI=true, where every test must run: none may skip.
bool under_ci();

// Where a test is about to skip because a reference tool (a Python module, espeak-ng, xvfb-run) is
// missing: under CI=true, where the bootstrap installed every one, it throws instead, so a lost
// package fails the tests that need it rather than passing them unchecked.
void missing_reference_tool(std::string_view what);

// The folder a test area's script `script` (in `area_dir`, run by /usr/bin/python3 on one thread)
// writes, made once per content of the script, the shared script modules it imports from scripts/
// and `extra_inputs` (folder_made_once). `ready` is false when it is missing because `modules` are
// not installed; missing for any other reason is a failure the caller reports.
struct ScriptFolder {
    std::filesystem::path path;
    bool ready = true;
    std::string command;
};
ScriptFolder script_folder(std::string_view prefix, const std::filesystem::path& area_dir, std::string_view script,
                           const std::vector<std::filesystem::path>& extra_inputs = {},
                           const std::vector<std::string>& modules = {"torch"});

// Runs `body` in a forked child that has dropped root (to "nobody") when the tests run as
// root, so permission checks apply; returns the child's exit code (0 = body returned true).
int run_unprivileged(const std::function<bool()>& body);

// Runs `call` on its own thread; false when it is still running after `limit`. A call blocked on
// the FIFO at `fifo` is then released (the FIFO gets a writer that leaves at once), so a test of
// a hang fails instead of hanging.
bool finishes_within(std::chrono::milliseconds limit, const std::filesystem::path& fifo,
                     const std::function<void()>& call);

// Runs `call` in a forked child held to `limit` of wall time and to `extra_memory` bytes of address
// space beyond what it starts with; the text `call` returned, or none when the child ran out of
// either or threw. A call that loops or allocates without end then fails its test instead of
// hanging it or taking the machine's memory.
std::optional<std::string> text_from_bounded_child(std::chrono::seconds limit, std::size_t extra_memory, const std::function<std::string()>& call);

// What a stored document can be swapped for: a FIFO nobody writes, or a link to /dev/zero.
enum class NotAFile { Fifo, DevZero };
void replace_with(NotAFile kind, const std::filesystem::path& path);

}  // namespace vestral::testing
