#include "pack_import/dead_writer_files.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "packs/gguf_metadata.h"

namespace vestral::pack_import {

namespace {

bool process_runs(long long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

std::optional<long long> parse_writer_pid_and_counter(std::string_view text) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == text.size()) return std::nullopt;
    if (text.front() == '+' || text[dash + 1] == '+') return std::nullopt;
    auto pid = ggml_runtime::parse_decimal_u64(text.substr(0, dash));
    auto counter = ggml_runtime::parse_decimal_u64(text.substr(dash + 1));
    if (!pid || !counter || *pid == 0 || *pid > 0x7FFF'FFFF) return std::nullopt;
    return static_cast<long long>(*pid);
}

std::size_t remove_files_of_dead_writers(const std::filesystem::path& folder,
                                         const std::function<std::optional<long long>(std::string_view name)>& writer_pid) {
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        const auto pid = writer_pid(name);
        if (!pid || *pid == ::getpid() || process_runs(*pid)) continue;
        if (it->is_regular_file(ec) && ::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace vestral::pack_import
