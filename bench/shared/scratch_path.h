#pragma once
// Scratch files and folders of a benchmark run live in the temp directory under the run's pid.
// A run that is killed (a timeout) cannot remove its own, so the first scratch path a run asks for
// removes those left by runs whose process is gone.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace bench {

inline constexpr std::string_view kScratchPrefix = "vestral-bench-";

// The pid a scratch name "vestral-bench-<pid>-<name>" carries; 0 for any other name.
inline pid_t scratch_owner(std::string_view file_name) {
    if (!file_name.starts_with(kScratchPrefix)) return 0;
    const char* first = file_name.data() + kScratchPrefix.size();
    const char* last = file_name.data() + file_name.size();
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(first, last, pid);
    if (error != std::errc{} || end == first || end == last || *end != '-' || pid <= 0) return 0;
    return pid;
}

// Removes the scratch entries in `dir` whose run no longer exists (a live pid is kept even when it
// was reused by another program: it is removed once that one is gone).
inline void remove_dead_runs_scratch(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const pid_t pid = scratch_owner(it->path().filename().string());
        if (pid == 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

// This run's scratch path for `name` (e.g. "qwen-q8_0.gguf").
inline std::filesystem::path scratch_path(std::string_view name) {
    const auto dir = std::filesystem::temp_directory_path();
    static const bool swept = (remove_dead_runs_scratch(dir), true);
    (void)swept;
    return dir / (std::string(kScratchPrefix) + std::to_string(::getpid()) + "-" + std::string(name));
}

}  // namespace bench
