#include "backend_plugin/qualification_start.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/backend_digests.h"
#include "backend/qualification.h"
#include "backend_plugin/pack_store.h"
#include "backend_plugin/qualification_home.h"
#include "backend_plugin/qualification_run.h"
#include "common/atomic_write.h"
#include "common/file_io.h"
#include "common/piped_spawn.h"
#include "json/reader.h"

extern char** environ;

namespace vestral::kernel::backend_plugin {

namespace fs = std::filesystem;

namespace {

constexpr size_t kOutputCap = 64 * 1024;
constexpr std::string_view kChildSetVariables[] = {"VESTRAL_HOME", "VESTRAL_BACKEND_QUALIFICATION_SCOPE",
                                                   "VESTRAL_OFFLINE", "VESTRAL_CATALOG_FILE",
                                                   "VESTRAL_CATALOG_IDENTITY", "VESTRAL_CATALOG_URL"};

PluginFailure failed(const SelectedPack& pack, std::string_view detail) {
    return {"qualification", "qualification_failed",
            fmt::format("backend pack '{}' failed qualification on this device: {}", pack.entry.id, detail), std::nullopt};
}

std::expected<fs::path, PluginFailure> outcome_path(const fs::path& home, const backend::CatalogBackend& entry) {
    auto record = backend::qualification_record_path(home, qualification_scope_of(entry));
    if (!record) return std::unexpected(io_failure("install_failed", record.error().to_string()));
    return fs::path(*record).replace_extension("outcome.json");
}

std::vector<std::string> child_environment(const fs::path& child_home, const std::string& scope, const std::string& url) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        if (std::find(std::begin(kChildSetVariables), std::end(kChildSetVariables), name) == std::end(kChildSetVariables)) {
            env.emplace_back(entry);
        }
    }
    env.push_back("VESTRAL_HOME=" + child_home.string());
    env.push_back("VESTRAL_BACKEND_QUALIFICATION_SCOPE=" + scope);
    env.push_back("VESTRAL_OFFLINE=1");
    env.push_back("VESTRAL_CATALOG_URL=" + url);
    return env;
}

struct ChildRun {
    int status = 0;
    bool timed_out = false;
    // Why the child's end could not be learnt; its status then means nothing.
    std::optional<std::string> wait_failure;
    std::string out;
    std::string err;
};

// Reads what the pipes have ready, each kept to its cap; a pipe at its end is dropped.
void read_ready(pollfd (&fds)[2], std::string* const (&sinks)[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
            fds[i].fd = -1;
        } else if (sinks[i]->size() < kOutputCap) {
            sinks[i]->append(buffer, std::min<size_t>(static_cast<size_t>(n), kOutputCap - sinks[i]->size()));
        }
    }
}

// Reads both pipes (each kept to its cap) until the child exits or the limit passes; a child past
// its limit is killed. The exit decides, not the pipes' end: a process the child started may hold
// them open after it, and one that closed them may run on. It stays in this controller's process
// group: the desktop cancels a run by ending that group, and a child of its own group would
// outlive the cancel. It ends with the controller too, which alone enforces the limit.
std::expected<ChildRun, std::string> run_bounded(std::vector<std::string> env, std::chrono::milliseconds limit) {
    std::string exe = "/proc/self/exe";
    std::string mode(kQualificationModeArgument);
    char* argv[] = {exe.data(), mode.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    auto child = spawn_piped(exe.c_str(), argv, envp.data(), ChildGroup::Caller, ParentLink::Ends);
    if (!child) return std::unexpected(std::string(std::strerror(child.error())));
    const pid_t pid = child->pid;

    ChildRun run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{child->out.get(), POLLIN, 0}, {child->err.get(), POLLIN, 0}};
    std::string* const sinks[2] = {&run.out, &run.err};
    bool exited = false;
    for (;;) {
        if (!exited) {
            const pid_t r = ::waitpid(pid, &run.status, WNOHANG);
            if (r < 0 && errno != EINTR) run.wait_failure = std::strerror(errno);
            exited = r == pid || run.wait_failure;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (exited) return run;
            break;
        }
        // What an exited child wrote is in the pipes already: it is read without waiting.
        const int ready = ::poll(fds, 2, exited ? 0 : static_cast<int>(std::min<long long>(left.count(), 20)));
        if (ready > 0) {
            read_ready(fds, sinks);
        } else if (exited && (ready == 0 || errno != EINTR)) {
            return run;
        } else if (ready < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    run.timed_out = true;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

// The last line's record, if it is one.
std::optional<json::Value> last_record(const std::string& out) {
    std::string_view text(out);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const auto start = text.rfind('\n');
    auto parsed = json::parse(text.substr(start == std::string_view::npos ? 0 : start + 1));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string text_of(const json::Value& v, std::string_view key) {
    const json::Value* found = v.find(key);
    return found && found->as_string() ? std::string(*found->as_string()) : std::string();
}

// Passed with the device, or why not.
std::expected<std::string, std::string> judge(const ChildRun& run, std::chrono::milliseconds limit) {
    if (run.timed_out) return std::unexpected(fmt::format("the qualification child did not finish within {} ms", limit.count()));
    if (run.wait_failure) return std::unexpected("could not wait for the qualification child: " + *run.wait_failure);
    if (WIFSIGNALED(run.status)) {
        return std::unexpected(fmt::format("the qualification child crashed ({})", strsignal(WTERMSIG(run.status))));
    }
    auto record = last_record(run.out);
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 && record && text_of(*record, "event") == "qualified") {
        return text_of(*record, "device");
    }
    if (record && text_of(*record, "event") == "failed") return std::unexpected(text_of(*record, "message"));
    return std::unexpected(fmt::format("the qualification child ended with status {} and no verdict",
                                       WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1));
}

}  // namespace

std::string qualification_scope_of(const backend::CatalogBackend& entry) {
    return fmt::format("qualify/{}/{}", backend::backend_vendor_name(entry.vendor), backend::backend_artifact_fingerprint(entry));
}

bool passed_qualification(const fs::path& home, const SelectedPack& pack) {
    auto path = outcome_path(home, pack.entry);
    if (!path) return false;
    auto text = read_file(*path, kOutputCap);
    if (!text) return false;
    auto outcome = json::from_text<QualificationOutcome>(*text);
    return outcome && outcome->passed && outcome->artifact_fingerprint == backend::backend_artifact_fingerprint(pack.entry) &&
           outcome->device_target == pack.live.device_target && outcome->driver_version == pack.live.driver_version;
}

std::expected<void, PluginFailure> qualify_pack(const fs::path& home, const catalog::SignedCatalog& catalog,
                                                const SelectedPack& pack, std::chrono::milliseconds limit) {
    std::optional<StagingFolder> staging;
    {
        auto store = lock_store(home);
        if (!store) return std::unexpected(store.error());
        auto made = StagingFolder::create(home);
        if (!made) return std::unexpected(made.error());
        staging.emplace(std::move(*made));
    }
    const fs::path child_home = staging->path() / "home";
    const std::string scope = qualification_scope_of(pack.entry);
    auto url = build_child_home(child_home, catalog, pack, scope);
    if (!url) return std::unexpected(url.error());
    auto run = run_bounded(child_environment(child_home, scope, *url), limit);
    if (!run) return std::unexpected(failed(pack, "the qualification child could not start: " + run.error()));
    auto verdict = judge(*run, limit);

    QualificationOutcome outcome{.backend_id = pack.entry.id,
                                 .artifact_fingerprint = backend::backend_artifact_fingerprint(pack.entry),
                                 .device_target = pack.live.device_target,
                                 .driver_version = pack.live.driver_version,
                                 .passed = verdict.has_value(),
                                 .detail = verdict ? *verdict : verdict.error(),
                                 .finished_at_unix_seconds = now_unix_seconds()};
    auto path = outcome_path(home, pack.entry);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (auto written = write_file_atomically(*path, json::to_text(outcome)); ec || !written) {
        return std::unexpected(io_failure("install_failed", fmt::format("could not write '{}'", path->string())));
    }
    if (!verdict) return std::unexpected(failed(pack, verdict.error()));
    return {};
}

}  // namespace vestral::kernel::backend_plugin
