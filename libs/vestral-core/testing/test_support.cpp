#include "test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/env.h"

namespace vestral::testing {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vestral-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Folders a test made read-only must become writable again to be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path_, ec);
}

namespace {

// The process environment and the engine's overlay alike: an earlier test's overlay entry for the
// name would otherwise hide what this scope sets from every engine read.
void set_both(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
    set_env_overlay(name, value);
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    set_both(name_, value);
}

ScopedEnv::~ScopedEnv() { set_both(name_, saved_); }

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t threads_named(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (read_bytes(task.path() / "comm").starts_with(prefix)) ++n;
    }
    return n;
}

namespace {

// The `prefix`-hash name of `key`.
std::string cache_name(std::string_view prefix, const std::string& key) {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(key));
    return std::string(prefix) + "-" + hash;
}

// `path`, written by `write` (given a fresh path to make) unless it is there.
std::filesystem::path made_once(const std::filesystem::path& path, const std::function<bool(const std::filesystem::path&)>& write) {
    namespace fs = std::filesystem;
    if (fs::exists(path)) return path;
    // ctest starts a program's tests side by side, and each would write it for itself: the first
    // one writes the folder while the others wait on its lock, then find it (where no lock can be
    // made, each writes its own).
    const int lock = ::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    const auto unlock = [lock] {
        if (lock >= 0) ::close(lock);
    };
    if (fs::exists(path)) {
        unlock();
        return path;
    }
    TempDir dir;
    const fs::path written = dir.path() / "folder";
    const bool ran = write(written);
    // Another process may have put its own in place meanwhile: that one is as good.
    std::error_code ec;
    if (ran) fs::rename(written, path, ec);
    unlock();
    if (!ran || (ec && !fs::exists(path))) return {};
    return path;
}

}  // namespace

std::filesystem::path folder_made_once(std::string_view prefix, const std::string& command,
                                       const std::vector<std::filesystem::path>& inputs) {
    namespace fs = std::filesystem;
    // The key is content only: a file counts by its name and bytes, never by the folder it sits in,
    // so every checkout and worktree of the sources shares one folder (keyed by path, each kept its
    // own copy of hundreds of MB in the temp folder). Fixtures also name the same scripts in several
    // spellings ("tests/a/../b/x.py", "tests/b/x.py") and orders: each file counts once, in one order.
    std::string key;
    std::error_code ec;
    std::istringstream words(command);
    for (std::string word; words >> word;) key += (fs::is_regular_file(word, ec) ? fs::path(word).filename().string() : word) + " ";
    std::vector<fs::path> named;
    for (const auto& input : inputs) named.push_back(input.lexically_normal());
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    std::vector<std::string> contents;
    for (const auto& input : named) contents.push_back(input.filename().string() + "\n" + read_bytes(input));
    std::sort(contents.begin(), contents.end());
    for (const std::string& content : contents) key += "\n" + content;
    return made_once(fs::temp_directory_path() / cache_name(prefix, key),
                     [&](const fs::path& written) { return std::system((command + " " + written.string()).c_str()) == 0; });
}

std::filesystem::path folder_written_once(std::string_view prefix, const std::vector<std::filesystem::path>& inputs,
                                          const std::function<bool(const std::filesystem::path&)>& write) {
    namespace fs = std::filesystem;
    // The writer is this program, so a rebuilt one writes anew. It and every file of the inputs count
    // by path, size and time of their last change: reading each byte of a large checkpoint would
    // cost much of what the sharing saves.
    std::vector<fs::path> files;
    std::error_code ec;
    for (const fs::path& input : inputs) {
        if (!fs::is_directory(input, ec)) {
            files.push_back(input.lexically_normal());
            continue;
        }
        for (auto it = fs::recursive_directory_iterator(input, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec)) files.push_back(it->path().lexically_normal());
        }
    }
    std::sort(files.begin(), files.end());
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    files.insert(files.begin(), program);
    std::string key;
    for (const fs::path& file : files) {
        const auto size = fs::file_size(file, ec);
        const auto changed = fs::last_write_time(file, ec).time_since_epoch().count();
        key += file.string() + (ec ? " missing\n" : " " + std::to_string(size) + " " + std::to_string(changed) + "\n");
    }
    // Kept in the build tree beside bin/, where no other build looks; the folders of earlier builds
    // of this program are removed once this one is written, so rebuilding does not pile them up. The
    // program's own name in the prefix keeps another program's folder, which its tests may be reading.
    const fs::path cache = program.parent_path().parent_path() / "test-cache";
    fs::create_directories(cache, ec);
    const std::string own_prefix = cache_name(prefix, program.string());
    const std::string name = cache_name(own_prefix, key);
    const fs::path made = made_once(cache / name, write);
    if (made.empty()) return made;
    for (auto it = fs::directory_iterator(cache, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string other = it->path().filename().string();
        if (other.ends_with(".lock")) other.resize(other.size() - 5);
        if (other.size() == name.size() && other.starts_with(own_prefix + "-") && other != name) fs::remove_all(it->path(), ec);
    }
    return made;
}

ScriptFolder script_folder(std::string_view prefix, const std::filesystem::path& area_dir, std::string_view script,
                           const std::vector<std::filesystem::path>& extra_inputs, const std::vector<std::string>& modules) {
    const std::filesystem::path scripts = area_dir / "../../../../scripts";
    ScriptFolder made;
    made.command = "OMP_NUM_THREADS=1 /usr/bin/python3 " + (area_dir / script).string();
    std::vector<std::filesystem::path> inputs{area_dir / script, scripts / "vnng.py", scripts / "checkpoint_files.py"};
    inputs.insert(inputs.end(), extra_inputs.begin(), extra_inputs.end());
    made.path = folder_made_once(prefix, made.command, inputs);
    // Looked for only when writing failed: it costs a process start.
    if (made.path.empty()) made.ready = python_modules_installed(modules);
    return made;
}

bool python_modules_installed(const std::vector<std::string>& modules) {
    std::string command = "/usr/bin/python3 -c 'import importlib.util, sys; sys.exit(any(importlib.util.find_spec(m) is None for m in sys.argv[1:]))'";
    std::string names;
    for (const std::string& module : modules) {
        command += " " + module;
        names += (names.empty() ? "" : ", ") + module;
    }
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    missing_reference_tool("the Python modules " + names);
    return false;
}

bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

void missing_reference_tool(std::string_view what) {
    if (!under_ci()) return;
    throw std::runtime_error(std::string(what) + " must be installed under CI=true (./scripts/bootstrap installs it); " +
                             "the test that needs it cannot be skipped there");
}

int run_unprivileged(const std::function<bool()>& body) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::geteuid() == 0) {
            const uid_t nobody = 65534;
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
        }
        bool ok = false;
        try {
            ok = body();
        } catch (...) {
            ::_exit(4);
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool finishes_within(std::chrono::milliseconds limit, const std::filesystem::path& fifo,
                     const std::function<void()>& call) {
    std::packaged_task<void()> task(call);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    const bool in_time = done.wait_for(limit) == std::future_status::ready;
    // The call may open the FIFO again after each release.
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    runner.join();
    done.get();
    return in_time;
}

std::optional<std::string> text_from_bounded_child(std::chrono::seconds limit, std::size_t extra_memory, const std::function<std::string()>& call) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::size_t pages = 0;
        if (std::ifstream statm("/proc/self/statm"); !(statm >> pages)) ::_exit(3);
        const rlim_t memory = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + extra_memory;
        const rlimit bound{memory, memory};
        if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(3);
        ::alarm(static_cast<unsigned>(limit.count()));
        try {
            const std::string text = call();
            for (std::size_t done = 0; done < text.size();) {
                const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
                if (n <= 0) ::_exit(5);
                done += static_cast<std::size_t>(n);
            }
        } catch (...) {
            ::_exit(4);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

void replace_with(NotAFile kind, const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::filesystem::create_directories(path.parent_path());
    if (kind == NotAFile::Fifo) {
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    } else {
        std::filesystem::create_symlink("/dev/zero", path);
    }
}

std::optional<std::filesystem::path> find_shared_fixture(std::string_view name, std::filesystem::path start) {
    for (;;) {
        const auto candidate = start / "shared" / "fixtures" / std::string(name);
        if (std::filesystem::is_directory(candidate)) return candidate;
        if (!start.has_relative_path()) return std::nullopt;
        start = start.parent_path();
    }
}

}  // namespace vestral::testing
