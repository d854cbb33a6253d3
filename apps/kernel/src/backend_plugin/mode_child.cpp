#include "backend_plugin/mode_child.h"

#include <sys/wait.h>

#include <fmt/format.h>

#include <cstring>

#include "common/piped_spawn.h"
#include "json/reader.h"

namespace vestral::kernel::backend_plugin {

namespace {

constexpr std::size_t kChildOutputCap = 64 * 1024;

}  // namespace

// The child stays in this controller's process group: the desktop cancels a run by ending that
// group, and a child of its own group would outlive the cancel. It ends with the controller too,
// which alone enforces the limit.
std::expected<WatchedChild, std::string> run_mode_child(std::vector<std::string> args, std::vector<std::string> env,
                                                        std::chrono::milliseconds limit) {
    std::string exe = "/proc/self/exe";
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    auto child = spawn_piped(exe.c_str(), argv.data(), envp.data(), ChildGroup::Caller, ParentLink::Ends);
    if (!child) return std::unexpected(std::string(std::strerror(child.error())));
    return watch_child(std::move(*child), ChildGroup::Caller, {limit, kChildOutputCap, kChildOutputCap});
}

std::optional<std::string> abnormal_end(const WatchedChild& run, std::string_view name, std::chrono::milliseconds limit) {
    if (run.timed_out) return fmt::format("the {} did not finish within {} ms", name, limit.count());
    if (run.wait_errno) return fmt::format("could not wait for the {}: {}", name, std::strerror(*run.wait_errno));
    if (WIFSIGNALED(run.status)) return fmt::format("the {} crashed ({})", name, strsignal(WTERMSIG(run.status)));
    return std::nullopt;
}

std::optional<std::string_view> last_object_text(const WatchedOutput& out) {
    // Past the cap or a failed read, the bytes kept end before the child's last line.
    if (out.over_cap || out.read_errno) return std::nullopt;
    std::string_view text(out.bytes);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const auto start = text.rfind('\n');
    text = text.substr(start == std::string_view::npos ? 0 : start + 1);
    // Also the members a record skips are well-formed JSON, and no key is there twice.
    if (!json::check_unique_keys(text) || json::Reader(text).peek_token() != '{') return std::nullopt;
    return text;
}

}  // namespace vestral::kernel::backend_plugin
